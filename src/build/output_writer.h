#ifndef ROMLINK_BUILD_OUTPUT_WRITER_H_
#define ROMLINK_BUILD_OUTPUT_WRITER_H_

#include "byte_string.h"

// Sets output_image to begin_part, rom_image and end_part back to back.
// Ends the run through fail_with, naming `output_path`, when the image
// would be longer than MAX_IMAGE_LENGTH or cannot be held in memory.
void assemble_output_image(const ByteString& output_path);

// Creates or empties the file `output_path` (a new file gets mode 0777
// less the umask, as an executable should), reports its length, writes
// output_image to it and closes it. Any failure ends the run through
// fail_with: the file must never be taken for complete when it is not.
void write_output_image(const ByteString& output_path);

#endif  // ROMLINK_BUILD_OUTPUT_WRITER_H_
