// The Windows side of platform.h: the C runtime's descriptors in binary
// mode, opened by UTF-16 names.

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <io.h>

#include "platform/platform.h"
#include "platform/win32/wide.h"

int open_for_reading(const ByteString& path) {
  const int saved_errno = errno;
  std::wstring wide;
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (!to_wide(path, wide)) return -1;
  const int fd = ::_wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd >= 0) errno = saved_errno;
  return fd;
}

std::ptrdiff_t read_some(int fd, char* buffer, std::size_t room) {
  const unsigned int count =
      room > INT_MAX ? INT_MAX : static_cast<unsigned int>(room);
  return ::_read(fd, buffer, count);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const unsigned int count = bytes.size() > INT_MAX
                                   ? INT_MAX
                                   : static_cast<unsigned int>(bytes.size());
    const int written = ::_write(fd, bytes.data(), count);
    if (written < 0) return false;
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void close_keeping_errno(int fd) {
  const int saved_errno = errno;
  ::_close(fd);
  errno = saved_errno;
}

const char* describe_error(int error) { return std::strerror(error); }

// Windows raises no signal for a closed pipe or a file-size limit: the
// write fails and says why.
void ignore_write_signals() {}
