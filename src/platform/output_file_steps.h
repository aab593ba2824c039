#ifndef ROMLINK_PLATFORM_OUTPUT_FILE_STEPS_H_
#define ROMLINK_PLATFORM_OUTPUT_FILE_STEPS_H_

#include <cstdint>

#include "byte_string.h"
#include "platform/output_file.h"

// The steps of replacing the output that differ from system to system,
// each in posix/output_file.cc or win32/output_file.cc; output_file.cc
// puts them together in the same order everywhere. Every failure leaves
// its reason in errno.

// Gives `output` a fresh state, forgetting any earlier one.
void start_output_file_state(OutputFile& output);

// Whether the output `path` may be replaced by a new file: it names
// nothing yet, or a plain file with one name that we may write. Sets
// final_path to the file to replace (the path with its links followed),
// and the state to what the replacement must keep of the old file.
bool find_replaceable_file(const ByteString& path, OutputFile& output);

// A number that differs from run to run and from process to process, from
// which temporary names are made.
std::uint64_t fresh_seed();

// Lets the system free, now, the memory in which it caches the old file
// that is about to be replaced: nobody reads it through this name again,
// and the new file's pages can then take that memory instead of claiming
// as much again. Only a hint; nothing changes on disk.
void release_replaced_file_cache(const OutputFile& output);

// From here until stop_catching_interrupts, an interrupt (or whatever else
// ends a run from outside in the ordinary way) removes the temporary file
// before the process ends.
void catch_interrupts(OutputFile& output);
void stop_catching_interrupts(OutputFile& output);

// Creates the file temporary_path exclusively, for writing, and has an
// interrupt remove it. The descriptor, or -1 (errno EEXIST when the name
// is taken).
int create_temporary_file(OutputFile& output);

// Gives the finished replacement what it keeps of the old file.
bool keep_old_metadata(const OutputFile& output);

// Renames the closed temporary file over final_path, atomically; from
// then on an interrupt no longer removes it.
bool put_in_place(OutputFile& output);

// Removes the temporary file; an interrupt no longer has to.
void remove_temporary_file(OutputFile& output);

// Opens `path` itself for writing, created or emptied. The descriptor, or
// -1.
int open_in_place(const ByteString& path, OutputFile& output);

bool close_file(int fd);

#endif  // ROMLINK_PLATFORM_OUTPUT_FILE_STEPS_H_
