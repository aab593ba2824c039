#ifndef ROMLINK_RUN_PART_LOADER_H_
#define ROMLINK_RUN_PART_LOADER_H_

#include <cstddef>
#include <string>

#include "byte_string.h"
#include "cli/command_line.h"
#include "input_file.h"

// The only ROM image length accepted, in bytes, which the build sets
// (cmake/shared_constants.cmake) for the page to state as well.
constexpr std::size_t ROM_IMAGE_SIZE = ROMLINK_ROM_IMAGE_SIZE;

// A beginning or ending part as loaded. A regular file is not read into
// memory: it stays open, and its `size` bytes, as announced when it was
// loaded, are copied into the output when that is written (copy_file_bytes).
// Anything else (regular_file_size gives -1) is read whole into `bytes`.
struct Part {
  bool is_copied_from_file() const { return !file.failed(); }

  ByteString bytes;
  InputFile file;  // open while the part is copied from it
  std::size_t size = 0;
};

// What a build is made of: the two parts and the ROM image, which is
// always held, since the patch list changes it in place.
struct BuildParts {
  Part begin_part;
  std::string rom_image;
  Part end_part;  // empty when no ending part is named
};

// How read_whole_part ended.
enum class PartRead {
  whole,          // read up to end of file; the part may still be empty
  not_open,       // the file failed to open; target left untouched
  read_error,     // a read failed; target left empty, the reason in
                  // the file's `error`
  over_limit,     // more than `limit` bytes; target left empty
  out_of_memory,  // the buffer could not grow; target left empty
};

// Replaces `target` with every byte of an open file up to end of file,
// growing the buffer as bytes arrive. Half a part must never pass for a
// whole one, so every outcome but `whole` leaves no bytes of the file in
// `target`. Never prints.
PartRead read_whole_part(InputFile& file, ByteString& target,
                         std::size_t limit = MAX_IMAGE_LENGTH);

// Reads, checks and reports the beginning part, the ROM image and, when
// named, the ending part, in that order, taking over their files.
// Returns only when all three are acceptable; otherwise ends the run
// through fail_with. A file that could not be opened, an empty part and
// a ROM image of the wrong size are described by `last_failure`, the
// error of the run's last failed operation before the loading.
BuildParts load_input_parts(const BuildOptions& options, InputFile& begin_file,
                            InputFile& rom_file, InputFile& end_file,
                            int last_failure);

// Reads a copied part into memory, so that it no longer depends on its
// file: its announced bytes, and no more. Returns 0, or the error number
// of what kept them from being read.
int read_part_into_memory(Part& part);

#endif  // ROMLINK_RUN_PART_LOADER_H_
