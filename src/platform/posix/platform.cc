// The POSIX side of platform.h: plain system calls. Parts are copied
// inside the kernel on Linux: copy_file_range with no buffer of ours,
// which on file systems that can (XFS, btrfs) shares the source's extents
// instead of copying its blocks. Where it is refused (an older kernel,
// another file system, an output that is a pipe or a terminal), sendfile
// still copies inside the kernel, and a read and write loop through one
// buffer does what is left, and all of it where the system has neither.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/copy_by_reading.h"

#if ROMLINK_HAVE_SENDFILE
#include <sys/sendfile.h>
#endif

// As much as cat reads at a time: beyond it, larger reads gain nothing.
constexpr std::size_t BUFFER_SIZE = std::size_t{128} * 1024;

int copy_by_reading(int from, std::uint64_t offset, std::uint64_t length,
                    int to) {
  const std::unique_ptr<char[]> buffer(new char[BUFFER_SIZE]);
  while (length > 0) {
    const std::size_t room =
        length < BUFFER_SIZE ? static_cast<std::size_t>(length) : BUFFER_SIZE;
    const ssize_t count =
        ::pread(from, buffer.get(), room, static_cast<off_t>(offset));
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (count == 0) return SOURCE_ENDED_EARLY;
    const auto got = static_cast<std::size_t>(count);
    if (const int error = write_all(to, {buffer.get(), got}); error != 0)
      return error;
    offset += got;
    length -= got;
  }
  return 0;
}

namespace {

#if ROMLINK_HAVE_COPY_FILE_RANGE || ROMLINK_HAVE_SENDFILE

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

// How a copy by one system call ended: done, refused (try the next way)
// or failed with `error`.
struct Copy {
  bool refused = false;
  int error = 0;
};

// Calls `copy_some`, which copies up to the count it is given from
// `offset` on and moves `offset` past what it copied, until `length`
// bytes are copied or it fails.
template <typename CopySome>
Copy copy_with(CopySome copy_some, const off_t& offset, std::uint64_t length) {
  while (static_cast<std::uint64_t>(offset) < length) {
    const ssize_t count =
        copy_some(next_chunk(length - static_cast<std::uint64_t>(offset)));
    if (count > 0) continue;
    if (count == 0) return {false, SOURCE_ENDED_EARLY};
    if (errno == EINTR) continue;
    return {refused(errno), errno};
  }
  return {};
}

#endif

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
  return {argv, argv + argc};
}

int open_for_reading(const std::string& path, int& fd) {
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd < 0 ? errno : 0;
}

int read_some(int fd, char* buffer, std::size_t room, std::size_t& count) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, room);
    if (got >= 0) {
      count = static_cast<std::size_t>(got);
      return 0;
    }
    if (errno != EINTR) {
      count = 0;
      return errno;
    }
  }
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress and no reason given; never loop on it.
    if (written == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// A file's last byte must be where its size says, and nothing after it.
std::int64_t regular_file_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0)
    return -1;
  char last[2];
  if (::pread(fd, last, sizeof last, info.st_size - 1) != 1) return -1;
  return static_cast<std::int64_t>(info.st_size);
}

bool is_same_file(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

#if ROMLINK_HAVE_COPY_FILE_RANGE || ROMLINK_HAVE_SENDFILE

int copy_file_bytes(int from, std::uint64_t length, int to) {
  // How far the copy has got, for whichever call copies next.
  off_t offset = 0;
  Copy copy{true, 0};
#if ROMLINK_HAVE_COPY_FILE_RANGE
  copy = copy_with(
      [&](std::size_t count) {
        loff_t at = offset;
        const ssize_t copied =
            ::copy_file_range(from, &at, to, nullptr, count, 0);
        offset = static_cast<off_t>(at);
        return copied;
      },
      offset, length);
#endif
#if ROMLINK_HAVE_SENDFILE
  if (copy.refused)
    copy = copy_with(
        [&](std::size_t count) { return ::sendfile(to, from, &offset, count); },
        offset, length);
#endif
  if (!copy.refused) return copy.error;
  const auto copied = static_cast<std::uint64_t>(offset);
  return copy_by_reading(from, copied, length - copied, to);
}

#else

int copy_file_bytes(int from, std::uint64_t length, int to) {
  return copy_by_reading(from, 0, length, to);
}

#endif

int close_file(int fd) { return ::close(fd) == 0 ? 0 : errno; }

const char* describe_error(int error) { return std::strerror(error); }

// The error line on the console is the whole report.
void report_failure(const Failure& /*failure*/) {}

void ignore_write_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}
