#ifndef ROMLINK_BUILD_OUTPUT_WRITER_H_
#define ROMLINK_BUILD_OUTPUT_WRITER_H_

#include "byte_string.h"

// Sets output_image to begin_part, rom_image and end_part back to back.
// Ends the run through fail_with, naming `output_path`, when the image
// would be longer than MAX_IMAGE_LENGTH or cannot be held in memory.
void assemble_output_image(const ByteString& output_path);

// Writes output_image to the file `output_path` and reports its length.
// The image replaces the file whole (see OutputFile): a new file gets mode
// 0777 less the umask, as an executable should, and an existing one keeps
// its mode. Any failure ends the run through fail_with, leaving the old
// file as it was wherever it is replaced rather than written in place.
void write_output_image(const ByteString& output_path);

#endif  // ROMLINK_BUILD_OUTPUT_WRITER_H_
