// The fixtures that reach POSIX interfaces: permission bits, descriptors
// and pseudo-terminals.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "fixtures.h"

mode_t mode_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  // Drops the file type but keeps the set-ID and sticky bits: 0100644 gives 0644.
  return info.st_mode & 07777;
}

CapturedFd::CapturedFd(int fd_to_capture) : fd(fd_to_capture) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "romlink-capture-XXXXXX")
          .string();
  // mkstemp writes the chosen name over the X's, so pattern is the file's path only after this
  // call.
  int file_fd = ::mkstemp(pattern.data());
  if (file_fd < 0) throw std::runtime_error("mkstemp failed");
  file = pattern;
  // Taken before dup2 replaces fd, since this duplicate is the only way back to the original
  // target.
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
  // Marks the descriptor as restored: a second finish() gives an empty string, and the destructor
  // does not restore from a closed number.
  saved = -1;
  std::string contents = read_file(file);
  ::unlink(file.c_str());
  return contents;
}

bool open_pseudo_terminal(int& master, int& slave) {
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  // The slave can be opened only once it is granted and unlocked; the first step to fail skips the
  // rest, leaving just the master to close.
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
    // Raw mode comes before the write, or the terminal could turn a newline into a carriage return
    // and newline.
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
