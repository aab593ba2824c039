#include "run/part_loader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <utility>

#include "console/console.h"
#include "platform/platform.h"

namespace {

// The buffer grows at least this much at a time, then doubles, so loading
// takes time linear in the size of the file.
constexpr std::size_t FIRST_READ_SIZE = std::size_t{64} * 1024;

// A part that cannot be held: too long (EFBIG) or out of memory (ENOMEM).
[[noreturn]] void fail_to_load(const std::string& path, const char* option,
                               int reason) {
  fail_with(
      {"Unable to load file ", path},
      Failure{
          .kind = FailureKind::too_large, .option = option, .error = reason});
}

// The error a refused file is described by: its read's, where a read
// failed, else the run's last failure.
int reason_for(const InputFile& file, PartRead outcome, int last_failure) {
  return outcome == PartRead::read_error ? file.error : last_failure;
}

// Loads a beginning or ending part: it must be loadable and non-empty. A
// regular file is only sized here; its bytes are copied when the output
// is written.
Part load_part(InputFile& file, const std::string& path, const char* option,
               int last_failure) {
  Part part;
  const std::int64_t size = file.failed() ? -1 : regular_file_size(file.fd);
  if (size > 0) {
    if (static_cast<std::uint64_t>(size) > MAX_IMAGE_LENGTH)
      fail_to_load(path, option, EFBIG);
    part.size = static_cast<std::size_t>(size);
    part.file = std::move(file);
  } else {
    PartRead outcome = read_whole_part(file, part.bytes);
    if (outcome == PartRead::over_limit) fail_to_load(path, option, EFBIG);
    if (outcome == PartRead::out_of_memory) fail_to_load(path, option, ENOMEM);
    // Missing, unreadable and empty parts all get the same message.
    if (outcome != PartRead::whole || part.bytes.empty())
      fail_with(
          {"Unable to open file ", path},
          Failure{.kind = outcome == PartRead::whole ? FailureKind::empty_part
                                                     : FailureKind::unreadable,
                  .option = option,
                  .error = reason_for(file, outcome, last_failure)});
    part.size = part.bytes.size();
  }
  report_line({path, ": ", part.size, " bytes."});
  return part;
}

// Reads the ROM image. Only its exact size is accepted, so reading stops
// one byte past it: a huge file is refused without being held in memory.
std::string load_rom_image(InputFile& file, const std::string& path,
                           int last_failure) {
  ByteString rom_image;
  PartRead outcome = read_whole_part(file, rom_image, ROM_IMAGE_SIZE);
  if (outcome == PartRead::out_of_memory)
    fail_to_load(path, ROM_OPTION, ENOMEM);
  if (outcome != PartRead::whole || rom_image.size() != ROM_IMAGE_SIZE)
    fail_with({"Wrong size of ROM file ", path},
              Failure{.kind = FailureKind::wrong_rom_size,
                      .option = ROM_OPTION,
                      .error = reason_for(file, outcome, last_failure)});
  report_line({path, ": ", ROM_IMAGE_SIZE, " bytes."});
  return std::string(rom_image);
}

}  // namespace

PartRead read_whole_part(InputFile& file, ByteString& target,
                         std::size_t limit) {
  if (file.failed()) return PartRead::not_open;
  target.clear();
  try {
    for (;;) {
      std::size_t length = target.size();
      if (length == target.capacity()) {
        // Reserving one byte beyond the limit is enough to tell a part
        // that is too long from one that is exactly `limit` bytes.
        target.reserve(
            std::min(std::max(2 * length, FIRST_READ_SIZE), limit + 1));
      }
      std::size_t count = 0;
      file.error = read_some(file.fd, target.data() + length,
                             target.capacity() - length, count);
      if (file.error != 0) {
        target.release();
        return PartRead::read_error;
      }
      if (count == 0) break;
      target.extend_by(count);
      if (target.size() > limit) {
        target.release();
        return PartRead::over_limit;
      }
    }
  } catch (const std::bad_alloc&) {
    target.release();
    return PartRead::out_of_memory;
  }
  return PartRead::whole;
}

BuildParts load_input_parts(const BuildOptions& options, InputFile& begin_file,
                            InputFile& rom_file, InputFile& end_file,
                            int last_failure) {
  BuildParts parts;
  parts.begin_part =
      load_part(begin_file, options.begin_path, BEGIN_OPTION, last_failure);
  parts.rom_image = load_rom_image(rom_file, options.rom_path, last_failure);
  if (!options.end_path.empty())
    parts.end_part =
        load_part(end_file, options.end_path, END_OPTION, last_failure);
  return parts;
}

int read_part_into_memory(Part& part) {
  if (!part.is_copied_from_file()) return 0;
  ByteString bytes;
  try {
    bytes.reserve(part.size);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  // The file has not been read yet, so its bytes come from its start.
  while (bytes.size() < part.size) {
    std::size_t count = 0;
    if (const int error = read_some(part.file.fd, bytes.data() + bytes.size(),
                                    part.size - bytes.size(), count);
        error != 0)
      return error;
    if (count == 0) return SOURCE_ENDED_EARLY;
    bytes.extend_by(count);
  }
  part.bytes = std::move(bytes);
  part.file = InputFile();
  return 0;
}
