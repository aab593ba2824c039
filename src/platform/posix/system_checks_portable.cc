// The checks of system_checks.h where the system offers only POSIX: what
// stat(2) tells. A locked directory or a mount the checks cannot see
// makes the rename fail, after which the output is written in place.

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/keep_errno.h"
#include "platform/posix/system_checks.h"

bool is_locked(int /*directory*/, const char* /*name*/) { return false; }

bool is_mount_point(int /*directory*/, const char* /*name*/,
                    const struct stat& file,
                    const struct stat& directory_info) {
  return file.st_dev != directory_info.st_dev;
}

// Where a process file system is mounted, it is at /proc.
bool is_process_directory(int /*directory*/,
                          const struct stat& directory_info) {
  KeepErrno keep_errno;
  struct stat proc {};
  return ::stat("/proc/self", &proc) == 0 &&
         proc.st_dev == directory_info.st_dev;
}

bool has_unmapped_owner(const struct stat& /*file*/) { return false; }

bool copy_flags(int /*old*/, int /*fd*/) { return true; }

// Looked at just before: POSIX has no rename that refuses to replace.
bool rename_to_new_name(int directory, const char* from, const char* to) {
  struct stat info {};
  if (::fstatat(directory, to, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(directory, from, directory, to) == 0;
}

bool exchange_names(int /*directory*/, const char* /*a*/, const char* /*b*/) {
  errno = ENOSYS;
  return false;
}

// Only a swap of names needs it, and there is none here.
void start_writing_back(int /*fd*/) {}

// Which file system a file is on, and which blocks it shares with copies
// (APFS's clones, say), cannot be told here.
Overwriting how_blocks_are_written_over(int /*fd*/, std::uint64_t /*end*/) {
  return Overwriting::unknown;
}

// POSIX's posix_fallocate may change the length, and some systems lack
// it: the free space is compared instead.
int reserve_file_space(int /*fd*/, std::uint64_t /*size*/, bool /*unshare*/) {
  return EOPNOTSUPP;
}
