#include "build/output_writer.h"

#include <cerrno>
#include <new>
#include <utility>

#include "build/part_loader.h"
#include "console/console.h"
#include "platform/output_file.h"
#include "platform/platform.h"

void assemble_output_image(const ByteString& output_path) {
  // Tested before anything is copied, so that an image over the limit is
  // never built, not even in part.
  if (begin_part.size() > MAX_IMAGE_LENGTH - rom_image.size() ||
      end_part.size() >
          MAX_IMAGE_LENGTH - rom_image.size() - begin_part.size()) {
    errno = EFBIG;
    fail_with({"Image too large for binary ", output_path});
  }
  int saved_errno = errno;
  try {
    // The image starts with the beginning part, so it takes over that
    // part's block and grows it in place rather than copying a part that
    // may be a gigabyte. Nothing reads begin_part after the join.
    ByteString image = std::move(begin_part);
    image.reserve(image.size() + rom_image.size() + end_part.size());
    image += rom_image;
    image += end_part;
    output_image = std::move(image);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    fail_with({"Image too large for binary ", output_path});
  }
  errno = saved_errno;
}

void write_output_image(const ByteString& output_path) {
  OutputFile output;
  if (!open_output_file(output_path, output))
    fail_with({"Unable to create binary ", output_path});
  report_line({output_path, ": ", output_image.size(), " bytes."});
  if (!write_all(output.fd, output_image)) {
    discard_output_file(output);
    fail_with({"Unable to write binary ", output_path});
  }
  if (!finish_output_file(output))
    fail_with({"Unable to write binary ", output_path});
}
