#ifndef ROMLINK_PLATFORM_OUTPUT_FILE_STEPS_H_
#define ROMLINK_PLATFORM_OUTPUT_FILE_STEPS_H_

#include <cstdint>

#include "byte_string.h"
#include "platform/output_file.h"

// The steps of replacing the output that differ from system to system,
// each in posix/output_file.cc or win32/output_file.cc; output_file.cc
// puts them together in the same order everywhere. Every failure leaves
// its reason in errno.

// Looks at what `path` names and gives `output` a fresh state. True when
// a new file may replace it: final_path is then the file to replace (the
// path with its links followed), and the state holds what the new file
// must keep of the old one. False when the output is to be written in
// place.
bool inspect_target(const ByteString& path, OutputFile& output);

// A number that differs from run to run and from process to process, from
// which temporary names are made.
std::uint64_t fresh_seed();

// Creates the file temporary_path exclusively, for reading and writing.
// The descriptor, or -1 (errno EEXIST when the name is taken).
int create_exclusively(const OutputFile& output);

// Gives the new, still empty file what it keeps of the old one and what a
// write does not change: owner, group, access list, attributes. False
// when it cannot be made to match; the output is then written in place.
bool copy_old_metadata(const OutputFile& output);

// Gives the finished file the old file's mode, less what a write in place
// would have taken away.
bool copy_old_mode(const OutputFile& output);

// Puts the closed temporary file in the place of final_path, atomically,
// where nothing has changed there since inspect_target looked; EAGAIN
// where something has, EEXIST where a file appeared at a new output's
// name.
bool put_in_place(const OutputFile& output);

// After put_in_place found the final file changed (another run replaced
// it, say): looks at it again and, where a new file may still take its
// place, gives the finished temporary file (open as `image`, -1 where the
// system lets nobody hold it) what it must keep of the file there now.
// False when the output is to be written in place instead.
bool look_again(OutputFile& output, int image);

// Another descriptor from which the temporary file open as output.fd can
// be read after that is closed, or -1 where the system lets nobody hold
// the file while it is put in place (it is then opened again by name).
int duplicate_for_reading(const OutputFile& output);

bool remove_file(const ByteString& path);

// Opens `path` itself for writing, created where it does not exist, but
// not emptied. The descriptor, or -1.
int open_in_place(const ByteString& path);

// Empties the file open as `fd`, where it is one that can be emptied.
bool empty_file(int fd);

bool close_file(int fd);

#endif  // ROMLINK_PLATFORM_OUTPUT_FILE_STEPS_H_
