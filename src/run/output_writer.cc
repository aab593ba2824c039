#include "run/output_writer.h"

#include <cerrno>

#include "console/console.h"
#include "platform/output_file.h"
#include "platform/platform.h"

namespace {

// Puts a part's bytes at the output's current position: copied from its
// file, or written from memory.
int write_part(const Part& part, int fd) {
  if (part.is_copied_from_file())
    return copy_file_bytes(part.file.fd, part.size, fd);
  return write_all(fd, part.bytes);
}

int write_image(const BuildParts& parts, int fd) {
  int error = write_part(parts.begin_part, fd);
  if (error == 0) error = write_all(fd, parts.rom_image);
  if (error == 0) error = write_part(parts.end_part, fd);
  return error;
}

// Written in place, the output's old bytes are overwritten by the new
// ones: a copied part that is that very file is read into memory first.
// A replaced output keeps them until the new file takes its name.
int hold_parts_written_over(BuildParts& parts, int fd) {
  for (Part* part : {&parts.begin_part, &parts.end_part}) {
    if (!part->is_copied_from_file() || !is_same_file(part->file.fd, fd))
      continue;
    if (const int error = read_part_into_memory(*part); error != 0)
      return error;
  }
  return 0;
}

// The step's own line, then the file it left behind, if any, which is never
// left unsaid: a new file that could not be removed, or the image itself.
[[noreturn]] void fail_for(const OutputResult& result, const char* step,
                           const std::string& output_path) {
  if (!result.left.has_value()) fail_with({step, output_path}, result.error);
  if (result.error != 0) error_line({step, output_path}, result.error);
  const LeftFile& left = *result.left;
  fail_with({left.holds_image ? "Image kept in temporary file "
                              : "Unable to remove temporary file ",
             left.path},
            left.error);
}

}  // namespace

std::size_t output_image_size(const BuildParts& parts,
                              const std::string& output_path) {
  const std::size_t begin = parts.begin_part.size;
  const std::size_t rom = parts.rom_image.size();
  const std::size_t end = parts.end_part.size;
  if (begin > MAX_IMAGE_LENGTH - rom || end > MAX_IMAGE_LENGTH - rom - begin)
    fail_with({"Image too large for binary ", output_path}, EFBIG);
  return begin + rom + end;
}

void write_output_image(BuildParts& parts, std::size_t image_size,
                        const std::string& output_path) {
  OutputFile output;
  const OutputResult opened = output.open(output_path, image_size);
  if (!opened.ok()) fail_for(opened, "Unable to create binary ", output_path);
  report_line({output_path, ": ", image_size, " bytes."});
  OutputResult written = output.write([&parts](int fd) {
    const int error = hold_parts_written_over(parts, fd);
    return error != 0 ? error : write_image(parts, fd);
  });
  if (written.ok()) written = output.keep();
  if (!written.ok()) fail_for(written, "Unable to write binary ", output_path);
}
