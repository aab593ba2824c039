#ifndef ROMLINK_TESTS_SHARED_DIRECTORY_GUARDS_H_
#define ROMLINK_TESTS_SHARED_DIRECTORY_GUARDS_H_

#include <iterator>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "fixtures.h"

// Holds, for as long as it lives, the one lock of every test process here
// on the system's settings for sticky directories, which are the whole
// system's: a test that switches them on must not see another put them
// back under it, nor a test that compares two writes see them change
// between the two. The lock is the system's own, and goes with the
// process however it ends. Root's alone, as are the settings.
class SharedDirectorySettingsLock {
 public:
  SharedDirectorySettingsLock()
      : fd_(::open("/run/romlink-tests-shared-directory-settings.lock",
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
    }
  }
  ~SharedDirectorySettingsLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  SharedDirectorySettingsLock(const SharedDirectorySettingsLock&) = delete;
  SharedDirectorySettingsLock& operator=(const SharedDirectorySettingsLock&) =
      delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Switches on, for as long as it lives, the system's guards for sticky
// directories that others may write: it then refuses to follow another
// user's link there, or to open another user's file there for writing,
// even for root. What was set before is put back.
class SharedDirectoryGuards {
 public:
  SharedDirectoryGuards() {
    if (!lock_.held()) return;
    for (std::size_t i = 0; i < std::size(kSettings); ++i) {
      before_[i] = read_setting(kSettings[i]);
      if (before_[i].empty()) return;
      if (before_[i] != "0\n") continue;
      if (!write_setting(kSettings[i], "1")) return;
      switched_[i] = true;
    }
    on_ = true;
  }
  ~SharedDirectoryGuards() {
    for (std::size_t i = 0; i < std::size(kSettings); ++i)
      if (switched_[i]) write_setting(kSettings[i], before_[i]);
  }
  SharedDirectoryGuards(const SharedDirectoryGuards&) = delete;
  SharedDirectoryGuards& operator=(const SharedDirectoryGuards&) = delete;

  bool on() const { return on_; }

 private:
  static constexpr const char* kSettings[] = {"/proc/sys/fs/protected_symlinks",
                                              "/proc/sys/fs/protected_regular"};

  static std::string read_setting(const char* path) {
    return file_exists(path) ? read_file(path) : "";
  }
  static bool write_setting(const char* path, const std::string& value) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, value.data(), value.size()) ==
                         static_cast<ssize_t>(value.size());
    ::close(fd);
    return written;
  }

  // Taken first and let go last.
  SharedDirectorySettingsLock lock_;
  std::string before_[std::size(kSettings)];
  bool switched_[std::size(kSettings)] = {};
  bool on_ = false;
};

#endif  // ROMLINK_TESTS_SHARED_DIRECTORY_GUARDS_H_
