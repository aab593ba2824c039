// The fixtures that reach Windows interfaces: C runtime descriptors.
// Windows has no pseudo-terminals, so the tests that need one skip.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "fixtures.h"

// Carries out the same fixtures with the C runtime's descriptor calls. Permission bits and
// pseudo-terminals get fixed answers, while pipes, files and captures work on real descriptors.
// These are opened in binary mode, as text mode would turn "\n" into "\r\n" on writing. A capture
// borrows a descriptor and gives it back in finish() or the destructor, whichever comes first.
const bool kHasPermissionBits = false;

mode_t mode_of(const std::string& /*path*/) { return 0; }

// Reports success though nothing changes, so true says nothing about the bits a file has.
bool set_mode(const std::string& /*path*/, mode_t /*mode*/) { return true; }

mode_t set_creation_mask(mode_t /*mask*/) { return 0; }

bool make_pipe(int ends[2]) { return ::_pipe(ends, 65536, _O_BINARY) == 0; }

int open_to_write(const std::string& path) {
  return ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                 _S_IREAD | _S_IWRITE);
}

int open_null_device() { return ::_open("NUL", _O_WRONLY | _O_BINARY); }

int duplicate_fd(int fd) { return ::_dup(fd); }

void move_fd(int from, int to) {
  ::_dup2(from, to);
  ::_close(from);
}

void close_fd(int fd) { ::_close(fd); }

std::string read_once(int fd, std::size_t room) {
  std::string bytes(room, '\0');
  const int count = ::_read(fd, bytes.data(), static_cast<unsigned>(room));
  // An error (-1) and end of file (0) both leave the string empty.
  bytes.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  return bytes;
}

namespace {

bool put_read_only_device_on(int fd) {
  const int device = ::_open("NUL", _O_RDONLY | _O_BINARY);
  // Unlike the POSIX call, _dup2 returns 0 on success, not the new descriptor.
  return device >= 0 && ::_dup2(device, fd) == 0 && ::_close(device) == 0;
}

bool put_pipe_without_reader_on(int fd) {
  int ends[2];
  // With the only reading end closed, a write to the other end fails.
  return ::_pipe(ends, 4096, _O_BINARY) == 0 && ::_close(ends[0]) == 0 &&
         ::_dup2(ends[1], fd) == 0 && ::_close(ends[1]) == 0;
}

}  // namespace

// A full quota is a full disk here (ERROR_DISK_QUOTA_EXCEEDED).
std::vector<int> out_of_space_errors() { return {ENOSPC}; }

std::vector<FailingOutput> failing_outputs() {
  return {{"a device open only for reading", put_read_only_device_on},
          {"a pipe whose reader has gone", put_pipe_without_reader_on}};
}

CapturedFd::CapturedFd(int fd_to_capture) : fd(fd_to_capture) {
  std::random_device random;
  file = (std::filesystem::temp_directory_path() /
          ("romlink-capture-" + std::to_string(random())))
             .string();
  // _O_EXCL makes a clash of random names fail here, so that no existing file is emptied and
  // captured into.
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
  // Comes after the descriptor is put back, which closes the capture file: Windows does not remove
  // a file that the C runtime still holds open.
  std::remove(file.c_str());
}

std::string CapturedFd::finish() {
  if (saved < 0) return {};
  ::_dup2(saved, fd);
  ::_close(saved);
  // From here on the destructor does nothing and another finish() gives an empty string.
  saved = -1;
  std::string contents = read_file(file);
  std::remove(file.c_str());
  return contents;
}

bool open_pseudo_terminal(int& master, int& slave) {
  master = slave = -1;
  return false;
}

int terminal_yielding(const std::string& /*bytes*/) { return -1; }
