// The browser side of platform.h: descriptors stand for the user's File
// objects, the console and the output, all kept by system.js.

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/browser/glibc_error_words.h"
#include "platform/browser/system.h"
#include "platform/platform.h"

namespace {

// One read never asks the browser for more than this, so that a large
// buffer does not become one large copy in JavaScript memory.
constexpr std::size_t LONGEST_READ = std::size_t{16} * 1024 * 1024;

}  // namespace

bool succeeded(int result) {
  switch (result) {
    case -2:
      errno = ENOENT;
      return false;
    case -3:
      errno = EIO;  // the browser can no longer read the file
      return false;
    case -4:
      errno = SOURCE_ENDED_EARLY;
      return false;
    case -9:
      errno = EBADF;
      return false;
    default:
      if (result >= 0) return true;
      errno = EIO;
      return false;
  }
}

int open_for_reading(const ByteString& path) {
  const int saved_errno = errno;
  const int fd = path.empty() ? -2 : romlink_open_input(path.c_str());
  if (!succeeded(fd)) return -1;
  errno = saved_errno;
  return fd;
}

std::ptrdiff_t read_some(int fd, char* buffer, std::size_t room) {
  const int count = romlink_read(fd, buffer, std::min(room, LONGEST_READ));
  return succeeded(count) ? count : -1;
}

bool write_all(int fd, std::string_view bytes) {
  return succeeded(romlink_write(fd, bytes.data(), bytes.size()));
}

// A File's size is its length: the browser takes a snapshot when it is
// picked.
std::int64_t regular_file_size(int fd) {
  const double size = romlink_size(fd);
  return size > 0 ? static_cast<std::int64_t>(size) : -1;
}

bool is_same_file(int a, int b) { return romlink_same_file(a, b); }

bool copy_file_bytes(int from, std::uint64_t length, int to) {
  return succeeded(romlink_copy(from, static_cast<double>(length), to));
}

void close_keeping_errno(int fd) { romlink_close(fd); }

const char* describe_error(int error) {
  if (error == 0) return "Success";
  for (const ErrorWords& entry : GLIBC_ERROR_WORDS)
    if (entry.error == error) return entry.words;
  static char unknown[32];
  std::snprintf(unknown, sizeof unknown, "Unknown error %d", error);
  return unknown;
}

// Nothing in the browser raises a signal on a failed write.
void ignore_write_signals() {}
