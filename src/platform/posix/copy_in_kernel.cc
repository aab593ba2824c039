// copy_file_bytes on Linux: copy_file_range copies inside the kernel with
// no buffer of ours, and on file systems that can (XFS, btrfs) shares the
// source's extents instead of copying its blocks. Where it is refused (an
// older kernel, another file system, an output that is a pipe or a
// terminal), sendfile still copies inside the kernel, and a read and write
// loop does what is left.

#include <cerrno>

#include <sys/sendfile.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/read_copy.h"

namespace {

// The most one call is asked for; the kernel copies at most about this
// much at a time anyway.
constexpr std::uint64_t CHUNK = std::uint64_t{1} << 30;

std::size_t next_chunk(std::uint64_t left) {
  return static_cast<std::size_t>(left < CHUNK ? left : CHUNK);
}

// The errors by which a system call says it cannot copy between these two
// descriptors, as opposed to a copy that failed.
bool refused(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS ||
         error == EOPNOTSUPP || error == EBADF || error == ETXTBSY ||
         error == EPERM;
}

enum class Copy { done, refused, failed };

// Calls `copy_some`, which copies up to the count it is given from
// `offset` on and moves `offset` past what it copied, until `length`
// bytes are copied or it fails.
template <typename CopySome>
Copy copy_with(CopySome copy_some, const loff_t& offset, std::uint64_t length) {
  while (static_cast<std::uint64_t>(offset) < length) {
    const ssize_t count =
        copy_some(next_chunk(length - static_cast<std::uint64_t>(offset)));
    if (count > 0) continue;
    if (count == 0) {
      errno = SOURCE_ENDED_EARLY;
      return Copy::failed;
    }
    if (errno == EINTR) continue;
    return refused(errno) ? Copy::refused : Copy::failed;
  }
  return Copy::done;
}

}  // namespace

bool copy_file_bytes(int from, std::uint64_t length, int to) {
  // How far the copy has got, for whichever call copies next.
  loff_t offset = 0;
  Copy copy = copy_with(
      [&](std::size_t count) {
        return ::copy_file_range(from, &offset, to, nullptr, count, 0);
      },
      offset, length);
  if (copy == Copy::refused) {
    copy = copy_with(
        [&](std::size_t count) {
          off_t at = offset;
          const ssize_t sent = ::sendfile(to, from, &at, count);
          offset = at;
          return sent;
        },
        offset, length);
  }
  if (copy == Copy::refused) {
    const auto copied = static_cast<std::uint64_t>(offset);
    return copy_by_reading(from, copied, length - copied, to);
  }
  return copy == Copy::done;
}
