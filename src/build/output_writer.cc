#include "build/output_writer.h"

#include <cerrno>

#include "console/console.h"
#include "platform/output_file.h"
#include "platform/platform.h"

namespace {

// Puts a part's bytes at the output's current position: copied from its
// file, or written from memory.
bool write_part(const Part& part, int fd) {
  if (part.is_copied()) return copy_file_bytes(part.file.fd, part.size, fd);
  return write_all(fd, part.bytes);
}

// A failed write leaves the old output, or cuts it short where it was
// written in place; a temporary file that cannot be removed is named too.
[[noreturn]] void fail_to_write(OutputFile& output,
                                const ByteString& output_path) {
  const int error = errno;
  if (!output.discard()) {
    const int left = errno;
    errno = error;
    error_line({"Unable to write binary ", output_path});
    errno = left;
    fail_with({"Unable to remove temporary file ", output.temporary_path});
  }
  fail_with({"Unable to write binary ", output_path});
}

}  // namespace

std::size_t assemble_output_image(const BuildParts& parts,
                                  const ByteString& output_path) {
  const std::size_t begin = parts.begin_part.size;
  const std::size_t rom = parts.rom_image.size();
  const std::size_t end = parts.end_part.size;
  if (begin > MAX_IMAGE_LENGTH - rom || end > MAX_IMAGE_LENGTH - rom - begin) {
    errno = EFBIG;
    fail_with({"Image too large for binary ", output_path});
  }
  return begin + rom + end;
}

void write_output_image(BuildParts& parts, std::size_t image_size,
                        const ByteString& output_path) {
  OutputFile output;
  if (!output.open(output_path)) {
    if (!output.temporary_path.empty())
      fail_with({"Unable to remove temporary file ", output.temporary_path});
    fail_with({"Unable to create binary ", output_path});
  }
  // Written in place, the output loses its old bytes before the new ones
  // go in: a copied part that is that very file is read into memory first.
  // A replaced output keeps them until the new file takes its name.
  if (output.in_place()) {
    for (Part* part : {&parts.begin_part, &parts.end_part}) {
      if (part->is_copied() && is_same_file(part->file.fd, output.fd) &&
          !hold_part(*part))
        fail_to_write(output, output_path);
    }
  }
  if (!output.empty_in_place())
    fail_with({"Unable to create binary ", output_path});
  report_line({output_path, ": ", image_size, " bytes."});
  if (!write_part(parts.begin_part, output.fd) ||
      !write_all(output.fd, parts.rom_image) ||
      !write_part(parts.end_part, output.fd))
    fail_to_write(output, output_path);
  switch (output.keep()) {
    case OutputFile::Kept::whole:
      return;
    case OutputFile::Kept::failed:
      fail_to_write(output, output_path);
    case OutputFile::Kept::temporary_left:
      fail_with({"Unable to remove temporary file ", output.temporary_path});
  }
}
