#include "input_file.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

InputFile::~InputFile() {
  if (fd >= 0) {
    int saved_errno = errno;
    ::close(fd);
    errno = saved_errno;
  }
}

InputFile open_input_file(const ByteString& path) {
  int saved_errno = errno;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) errno = saved_errno;
  return InputFile(fd);
}
