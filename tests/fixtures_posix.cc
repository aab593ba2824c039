// The fixtures that reach POSIX interfaces: permission bits, descriptors
// and pseudo-terminals.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "fixtures.h"

// Carries out the test fixtures with POSIX calls, most of them thin wrappers that pass on the
// system's answer. A capture puts a temporary file on one of the process's own descriptors and
// keeps the old target in a duplicate, which finish() or the destructor puts back, whichever comes
// first. The failing outputs are a table of functions that put a descriptor refusing writes on a
// given number.
const bool kHasPermissionBits = true;

mode_t mode_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  // Drops the file type but keeps the set-ID and sticky bits: 0100644 gives 0644.
  return info.st_mode & 07777;
}

bool set_mode(const std::string& path, mode_t mode) {
  return ::chmod(path.c_str(), mode) == 0;
}

mode_t set_creation_mask(mode_t mask) { return ::umask(mask); }

bool make_pipe(int ends[2]) { return ::pipe(ends) == 0; }

int open_to_write(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
}

int open_null_device() { return ::open("/dev/null", O_WRONLY); }

int duplicate_fd(int fd) { return ::dup(fd); }

void move_fd(int from, int to) {
  ::dup2(from, to);
  ::close(from);
}

void close_fd(int fd) { ::close(fd); }

std::string read_once(int fd, std::size_t room) {
  std::string bytes(room, '\0');
  const ssize_t count = ::read(fd, bytes.data(), room);
  // End of file and an error both give an empty string; 5 bytes waiting with a room of 16 give a
  // string of 5.
  bytes.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  return bytes;
}

namespace {

bool put_full_device_on(int fd) {
  const int full = ::open("/dev/full", O_WRONLY);
  // Opening the device works and writing to it gives ENOSPC; dup2 returns the descriptor it was
  // asked for.
  return full >= 0 && ::dup2(full, fd) == fd && ::close(full) == 0;
}

bool put_pipe_without_reader_on(int fd) {
  int ends[2];
  return ::pipe(ends) == 0 && ::close(ends[0]) == 0 &&
         ::dup2(ends[1], fd) == fd && ::close(ends[1]) == 0;
}

}  // namespace

std::vector<int> out_of_space_errors() { return {ENOSPC, EDQUOT}; }

std::vector<FailingOutput> failing_outputs() {
  return {{"a full device", put_full_device_on},
          {"a pipe whose reader has gone", put_pipe_without_reader_on}};
}

CapturedFd::CapturedFd(int fd_to_capture) : fd(fd_to_capture) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "romlink-capture-XXXXXX")
          .string();
  // Fills in the X's within the string itself, so the name is known only after the call.
  int file_fd = ::mkstemp(pattern.data());
  if (file_fd < 0) throw std::runtime_error("mkstemp failed");
  file = pattern;
  saved = ::dup(fd);
  ::dup2(file_fd, fd);
  ::close(file_fd);
}

CapturedFd::~CapturedFd() {
  // Puts the descriptor back; what was captured no longer matters.
  if (saved < 0) return;
  ::dup2(saved, fd);
  ::close(saved);
  ::unlink(file.c_str());
}

std::string CapturedFd::finish() {
  if (saved < 0) return {};
  ::dup2(saved, fd);
  ::close(saved);
  // Tells the destructor, and a second finish(), that nothing is left to put back.
  saved = -1;
  std::string contents = read_file(file);
  ::unlink(file.c_str());
  return contents;
}

bool open_pseudo_terminal(int& master, int& slave) {
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  // The other side can be opened only once it has been granted and unlocked.
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      (slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
    ::close(master);
    return false;
  }
  return true;
}

int terminal_yielding(const std::string& bytes) {
  int master = -1;
  int slave = -1;
  if (!open_pseudo_terminal(master, slave)) return -1;
  termios raw{};
  bool written = ::tcgetattr(slave, &raw) == 0;
  if (written) {
    ::cfmakeraw(&raw);
    // Raw mode comes before the write, or the terminal would turn "\n" into "\r\n". Nothing reads
    // the master yet, so the bytes must fit in the terminal's buffer.
    written = ::tcsetattr(slave, TCSANOW, &raw) == 0 &&
              ::write(slave, bytes.data(), bytes.size()) ==
                  static_cast<ssize_t>(bytes.size());
  }
  ::close(slave);
  if (!written) {
    ::close(master);
    return -1;
  }
  return master;
}
