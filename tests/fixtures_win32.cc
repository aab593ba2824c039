// The fixtures that reach Windows interfaces: C runtime descriptors.
// Windows has no pseudo-terminals, so the tests that need one skip.

#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "fixtures.h"

CapturedFd::CapturedFd(int fd_to_capture) : fd(fd_to_capture) {
  std::random_device random;
  file = (std::filesystem::temp_directory_path() /
          ("romlink-capture-" + std::to_string(random())))
             .string();
  // _O_EXCL refuses a name already taken, and _O_BINARY keeps newlines from being written as two
  // bytes.
  int file_fd =
      ::_open(file.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
              _S_IREAD | _S_IWRITE);
  if (file_fd < 0) throw std::runtime_error("cannot make a capture file");
  saved = ::_dup(fd);
  ::_dup2(file_fd, fd);
  ::_close(file_fd);
}

CapturedFd::~CapturedFd() {
  if (saved < 0) return;
  ::_dup2(saved, fd);
  ::_close(saved);
  std::remove(file.c_str());
}

std::string CapturedFd::finish() {
  if (saved < 0) return {};
  ::_dup2(saved, fd);
  ::_close(saved);
  // From here the destructor has nothing to restore, and another finish() returns an empty string.
  saved = -1;
  std::string contents = read_file(file);
  // Windows does not delete a file the C runtime still holds open; the _dup2 above closed the last
  // descriptor on it.
  std::remove(file.c_str());
  return contents;
}

bool open_pseudo_terminal(int& master, int& slave) {
  // Neither variable is left holding a number that a caller could mistake for an open descriptor.
  master = slave = -1;
  return false;
}

int terminal_yielding(const std::string& /*bytes*/) { return -1; }
