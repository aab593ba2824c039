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

// A temporary file that could not be removed is never left unsaid.
[[noreturn]] void fail_to_remove(const OutputStatus& status) {
  fail_with({"Unable to remove temporary file ", status.temporary_file},
            status.error);
}

// A failed write leaves the old output, or, where it was written in place,
// a file cut short; a temporary file that cannot be removed is named too.
[[noreturn]] void fail_to_write(OutputFile& output,
                                const ByteString& output_path,
                                const OutputStatus& status) {
  if (status.kind == OutputStatus::Kind::temporary_left) fail_to_remove(status);
  const OutputStatus discarded = output.discard();
  if (!discarded.ok()) {
    error_line({"Unable to write binary ", output_path}, status.error);
    fail_to_remove(discarded);
  }
  fail_with({"Unable to write binary ", output_path}, status.error);
}

// Written in place, the output's old bytes are overwritten by the new
// ones: a copied part that is that very file is read into memory first.
// A replaced output keeps them until the new file takes its name.
void hold_parts_written_over(BuildParts& parts, OutputFile& output,
                             const ByteString& output_path) {
  if (!output.in_place()) return;
  for (Part* part : {&parts.begin_part, &parts.end_part}) {
    if (!part->is_copied_from_file() ||
        !is_same_file(part->file.fd, output.fd()))
      continue;
    const int error = read_part_into_memory(*part);
    if (error != 0)
      fail_to_write(output, output_path, OutputStatus::failure(error));
  }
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
  const OutputStatus opened = output.open(output_path, image_size);
  if (!opened.ok()) {
    if (opened.kind == OutputStatus::Kind::temporary_left)
      fail_to_remove(opened);
    fail_with({"Unable to create binary ", output_path}, opened.error);
  }
  hold_parts_written_over(parts, output, output_path);
  report_line({output_path, ": ", image_size, " bytes."});
  // Once more, from the start, whenever the output is opened in place
  // instead (write_again): a disk too full for a new file beside the old
  // one, or a replacement the system refused at the end.
  for (;;) {
    if (output.in_place()) {
      const OutputStatus prepared = output.prepare_in_place();
      if (!prepared.ok()) fail_to_write(output, output_path, prepared);
    }
    OutputStatus status = OutputStatus::success();
    if (const int error = write_image(parts, output.fd()); error != 0) {
      status = output.write_in_place_instead(error);
      // What the write failed for is said before the file left behind.
      if (status.kind == OutputStatus::Kind::temporary_left)
        error_line({"Unable to write binary ", output_path}, error);
    }
    if (status.ok()) status = output.keep();
    if (status.ok()) return;
    if (status.kind != OutputStatus::Kind::write_again)
      fail_to_write(output, output_path, status);
    hold_parts_written_over(parts, output, output_path);
  }
}
