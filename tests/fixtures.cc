#include "fixtures.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "romlink-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  root = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

bool file_exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

mode_t mode_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string pattern_bytes(std::size_t length, unsigned seed) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<char>((i * 7 + seed + i / 256) & 0xFF);
  return bytes;
}

CapturedFd::CapturedFd(int fd_to_capture) : fd(fd_to_capture) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "romlink-capture-XXXXXX")
          .string();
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
  saved = -1;
  std::string contents = read_file(file);
  ::unlink(file.c_str());
  return contents;
}

bool open_pseudo_terminal(int& master, int& slave) {
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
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
