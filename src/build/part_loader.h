#ifndef ROMLINK_BUILD_PART_LOADER_H_
#define ROMLINK_BUILD_PART_LOADER_H_

#include <cstddef>

#include "byte_string.h"
#include "cli/command_line.h"
#include "input_file.h"

// The only ROM image length accepted, in bytes.
constexpr std::size_t ROM_IMAGE_SIZE = 4096;

// The contents of a build, held for the whole process. The three parts are
// filled once each by load_input_parts; only rom_image changes afterwards,
// byte by byte, when the patch list is applied. output_image is the joined
// image.
extern ByteString begin_part;
extern ByteString end_part;
extern ByteString rom_image;
extern ByteString output_image;

// A part file: read as raw bytes, exactly as stored.
using PartStream = InputFile;

// Opens `path` for reading. Never reports anything: a name that is empty
// or cannot be opened gives a failed stream and leaves the reason in errno.
PartStream open_part_stream(const ByteString& path);

// How read_whole_part ended.
enum class PartRead {
  whole,          // read up to end of file; the part may still be empty
  not_open,       // the stream failed to open; target left untouched
  read_error,     // a read failed; target left empty, the reason in errno
  over_limit,     // more than `limit` bytes; target left empty
  out_of_memory,  // the buffer could not grow; target left empty
};

// Replaces `target` with every byte of an open stream up to end of file,
// growing the buffer as bytes arrive. Half a part must never pass for a
// whole one, so every outcome but `whole` leaves no bytes of the file in
// `target`. errno is kept, except after a read error. Never prints.
PartRead read_whole_part(PartStream& stream, ByteString& target,
                         std::size_t limit = MAX_IMAGE_LENGTH);

// Reads, checks and reports the beginning part, the ROM image and, when
// named, the ending part, in that order, into begin_part, rom_image and
// end_part. Returns only when all three are acceptable; otherwise ends the
// run through fail_with.
void load_input_parts(const BuildOptions& options, PartStream& begin_stream,
                      PartStream& rom_stream, PartStream& end_stream);

#endif  // ROMLINK_BUILD_PART_LOADER_H_
