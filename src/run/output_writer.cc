#include "run/output_writer.h"

#include <cerrno>

#include "console/console.h"
#include "platform/output_file.h"
#include "platform/platform.h"

namespace {

// Puts a part's bytes at the output's current position: copied from its
// file, or written from memory.
bool write_part(const Part& part, int fd) {
  if (part.is_copied_from_file())
    return copy_file_bytes(part.file.fd, part.size, fd);
  return write_all(fd, part.bytes);
}

// A temporary file that could not be removed is never left unsaid.
[[noreturn]] void fail_to_remove(const OutputFile& output) {
  fail_with({"Unable to remove temporary file ", output.temporary_path});
}

// A failed write leaves the old output, or cuts it short where it was
// written in place; a temporary file that cannot be removed is named too.
[[noreturn]] void fail_to_write(OutputFile& output,
                                const ByteString& output_path, int error) {
  if (!output.discard()) {
    error_line({"Unable to write binary ", output_path}, error);
    fail_to_remove(output);
  }
  fail_with({"Unable to write binary ", output_path}, error);
}

}  // namespace

std::size_t output_image_size(const BuildParts& parts,
                              const ByteString& output_path) {
  const std::size_t begin = parts.begin_part.size;
  const std::size_t rom = parts.rom_image.size();
  const std::size_t end = parts.end_part.size;
  if (begin > MAX_IMAGE_LENGTH - rom || end > MAX_IMAGE_LENGTH - rom - begin)
    fail_with({"Image too large for binary ", output_path}, EFBIG);
  return begin + rom + end;
}

void write_output_image(BuildParts& parts, std::size_t image_size,
                        const ByteString& output_path) {
  OutputFile output;
  if (!output.open(output_path)) {
    if (!output.temporary_path.empty()) fail_to_remove(output);
    fail_with({"Unable to create binary ", output_path});
  }
  // Written in place, the output loses its old bytes before the new ones
  // go in: a copied part that is that very file is read into memory first.
  // A replaced output keeps them until the new file takes its name.
  if (output.in_place()) {
    for (Part* part : {&parts.begin_part, &parts.end_part}) {
      if (!part->is_copied_from_file() ||
          !is_same_file(part->file.fd, output.fd))
        continue;
      const int error = read_part_into_memory(*part);
      if (error != 0) fail_to_write(output, output_path, error);
    }
  }
  if (!output.empty_in_place())
    fail_with({"Unable to create binary ", output_path});
  report_line({output_path, ": ", image_size, " bytes."});
  if (!write_part(parts.begin_part, output.fd) ||
      !write_all(output.fd, parts.rom_image) ||
      !write_part(parts.end_part, output.fd))
    fail_to_write(output, output_path, errno);
  switch (output.keep()) {
    case OutputFile::Kept::whole:
      return;
    case OutputFile::Kept::failed:
      fail_to_write(output, output_path, errno);
    case OutputFile::Kept::temporary_left:
      fail_to_remove(output);
  }
}
