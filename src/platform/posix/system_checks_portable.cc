// The checks of system_checks.h where the system offers only POSIX: what
// stat(2) tells. A locked directory or a mount the checks cannot see
// makes the rename fail, after which the output is written in place.

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/keep_errno.h"
#include "platform/posix/system_checks.h"

bool is_locked(const ByteString& /*path*/) { return false; }

bool is_mount_point(const ByteString& /*path*/, const struct stat& file,
                    const struct stat& directory) {
  return file.st_dev != directory.st_dev;
}

// Where a process file system is mounted, it is at /proc.
bool is_process_directory(const ByteString& /*path*/,
                          const struct stat& directory) {
  KeepErrno keep_errno;
  struct stat proc {};
  return ::stat("/proc/self", &proc) == 0 && proc.st_dev == directory.st_dev;
}

bool has_unmapped_owner(const struct stat& /*file*/) { return false; }

bool copy_flags(const ByteString& /*old_path*/, int /*fd*/) { return true; }

// Looked at just before: POSIX has no rename that refuses to replace.
bool rename_to_new_name(const ByteString& from, const ByteString& to) {
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}
