#ifndef ROMLINK_RUN_OUTPUT_WRITER_H_
#define ROMLINK_RUN_OUTPUT_WRITER_H_

#include <cstddef>
#include <string>

#include "run/part_loader.h"

// The length of the output image: begin_part, rom_image and end_part back
// to back. The image itself is never held whole: its pieces go into the
// output one after another. Ends the run through fail_with, naming
// `output_path`, when it would be longer than MAX_IMAGE_LENGTH.
std::size_t output_image_size(const BuildParts& parts,
                              const std::string& output_path);

// Writes the image of `image_size` bytes to the file `output_path` through
// OutputFile, and reports its length; what the file is left as, on success
// and failure, is in docs/output-file.md. Any failure ends the run through
// fail_with.
void write_output_image(BuildParts& parts, std::size_t image_size,
                        const std::string& output_path);

#endif  // ROMLINK_RUN_OUTPUT_WRITER_H_
