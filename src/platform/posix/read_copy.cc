/*
 * Copies a byte range through one heap buffer, reading by position so that the source's own file
 * offset neither matters nor moves.
 */
#include "platform/posix/read_copy.h"

#include <cerrno>
#include <memory>

#include <unistd.h>

#include "platform/platform.h"

namespace {

// As much as cat reads at a time: beyond it, larger reads gain nothing.
constexpr std::size_t BUFFER_SIZE = std::size_t{128} * 1024;

}  // namespace

bool copy_by_reading(int from, std::uint64_t offset, std::uint64_t length,
                     int to) {
  const std::unique_ptr<char[]> buffer(new char[BUFFER_SIZE]);
  while (length > 0) {
    const std::size_t room =
        length < BUFFER_SIZE ? static_cast<std::size_t>(length) : BUFFER_SIZE;
    const ssize_t count =
        ::pread(from, buffer.get(), room, static_cast<off_t>(offset));
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The source ended before `length` bytes; pread sets no errno at end of file, so it is set
    // here.
    if (count == 0) {
      errno = SOURCE_ENDED_EARLY;
      return false;
    }
    const auto got = static_cast<std::size_t>(count);
    if (!write_all(to, {buffer.get(), got})) return false;
    // Reads may be short, so advance by what came, not by `room`.
    offset += got;
    length -= got;
  }
  return true;
}
