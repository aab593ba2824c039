// The POSIX side of platform.h: plain system calls.

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/keep_errno.h"
#include "platform/platform.h"

int open_for_reading(const ByteString& path) {
  const int saved_errno = errno;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) errno = saved_errno;
  return fd;
}

std::ptrdiff_t read_some(int fd, char* buffer, std::size_t room) {
  for (;;) {
    const ssize_t count = ::read(fd, buffer, room);
    if (count >= 0 || errno != EINTR) return count;
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      // No progress and no reason given; never loop on it.
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A file's last byte must be where its size says, and nothing after it:
// files that the kernel makes up as they are read (sysfs and the like)
// report a size that is not their length.
std::int64_t regular_file_size(int fd) {
  KeepErrno keep_errno;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0)
    return -1;
  char last[2];
  if (::pread(fd, last, sizeof last, info.st_size - 1) != 1) return -1;
  return static_cast<std::int64_t>(info.st_size);
}

bool is_same_file(int a, int b) {
  KeepErrno keep_errno;
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void close_keeping_errno(int fd) {
  KeepErrno keep_errno;
  ::close(fd);
}

const char* describe_error(int error) { return std::strerror(error); }

void ignore_write_signals() {
  KeepErrno keep_errno;
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}
