#include "build/part_loader.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "console/console.h"
#include "platform/platform.h"

// Defined together so that they are released in the reverse of this order.
ByteString begin_part;
ByteString end_part;
ByteString rom_image;
ByteString output_image;

namespace {

// The buffer grows at least this much at a time, then doubles, so loading
// takes time linear in the size of the file.
constexpr std::size_t FIRST_READ_SIZE = std::size_t{64} * 1024;

// A part that cannot be held: too long (EFBIG) or out of memory (ENOMEM).
[[noreturn]] void fail_to_load(const ByteString& path, int reason) {
  errno = reason;
  fail_with({"Unable to load file ", path});
}

// Reads a beginning or ending part: it must be loadable and non-empty.
void load_part(PartStream& stream, ByteString& target, const ByteString& path) {
  PartRead outcome = read_whole_part(stream, target);
  if (outcome == PartRead::over_limit) fail_to_load(path, EFBIG);
  if (outcome == PartRead::out_of_memory) fail_to_load(path, ENOMEM);
  // Missing, unreadable and empty parts all get the same message.
  if (outcome != PartRead::whole || target.empty())
    fail_with({"Unable to open file ", path});
  report_line({path, ": ", target.size(), " bytes."});
}

// Reads the ROM image. Only its exact size is accepted, so reading stops
// one byte past it: a huge file is refused without being held in memory.
void load_rom_image(PartStream& stream, const ByteString& path) {
  PartRead outcome = read_whole_part(stream, rom_image, ROM_IMAGE_SIZE);
  if (outcome == PartRead::out_of_memory) fail_to_load(path, ENOMEM);
  if (outcome != PartRead::whole || rom_image.size() != ROM_IMAGE_SIZE)
    fail_with({"Wrong size of ROM file ", path});
  report_line({path, ": ", ROM_IMAGE_SIZE, " bytes."});
}

}  // namespace

PartStream open_part_stream(const ByteString& path) {
  return open_input_file(path);
}

PartRead read_whole_part(PartStream& stream, ByteString& target,
                         std::size_t limit) {
  if (stream.failed()) return PartRead::not_open;
  int saved_errno = errno;
  target.clear();
  try {
    for (;;) {
      std::size_t length = target.size();
      if (length == target.capacity()) {
        // One byte beyond the limit is room enough to tell a part that is
        // too long from one that is exactly `limit` bytes.
        target.reserve(
            std::min(std::max(2 * length, FIRST_READ_SIZE), limit + 1));
      }
      std::ptrdiff_t count = read_some(stream.fd, target.data() + length,
                                       target.capacity() - length);
      if (count < 0) {
        target.release();
        return PartRead::read_error;
      }
      if (count == 0) break;
      target.extend_by(static_cast<std::size_t>(count));
      if (target.size() > limit) {
        target.release();
        errno = saved_errno;
        return PartRead::over_limit;
      }
    }
  } catch (const std::bad_alloc&) {
    target.release();
    errno = saved_errno;
    return PartRead::out_of_memory;
  }
  errno = saved_errno;
  return PartRead::whole;
}

void load_input_parts(const BuildOptions& options, PartStream& begin_stream,
                      PartStream& rom_stream, PartStream& end_stream) {
  load_part(begin_stream, begin_part, options.begin_path);
  load_rom_image(rom_stream, options.rom_path);
  if (!options.end_path.empty())
    load_part(end_stream, end_part, options.end_path);
}
