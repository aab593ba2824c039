// The checks of system_checks.h with Linux's statx, which tells a file's
// inode flags and whether it is a mount's root without opening it (an
// open would break another process's lease on the file).

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/keep_errno.h"
#include "platform/posix/system_checks.h"

namespace {

// The flags a write in place keeps and a new file may not have.
constexpr std::uint64_t KEPT_FLAGS = STATX_ATTR_COMPRESSED |
                                     STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND |
                                     STATX_ATTR_NODUMP | STATX_ATTR_DAX;

bool statx_of(int directory, const char* path, int flags, struct statx& info) {
  return ::statx(directory, path, flags | AT_STATX_DONT_SYNC, STATX_BASIC_STATS,
                 &info) == 0;
}

// Reads a number from a file of /proc/sys; `fallback` where it cannot.
unsigned long read_setting(const char* path, unsigned long fallback) {
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return fallback;
  unsigned long value = fallback;
  if (std::fscanf(file, "%lu", &value) != 1) value = fallback;
  std::fclose(file);
  return value;
}

}  // namespace

bool is_locked(const ByteString& path) {
  KeepErrno keep_errno;
  struct statx info {};
  return statx_of(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, info) &&
         (info.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) !=
             0;
}

bool is_mount_point(const ByteString& path, const struct stat& file,
                    const struct stat& directory) {
  KeepErrno keep_errno;
  if (file.st_dev != directory.st_dev) return true;
  struct statx info {};
  return statx_of(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, info) &&
         (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

bool has_unmapped_owner(const struct stat& file) {
  KeepErrno keep_errno;
  constexpr unsigned long NOBODY = 65534;
  return file.st_uid == read_setting("/proc/sys/kernel/overflowuid", NOBODY) ||
         file.st_gid == read_setting("/proc/sys/kernel/overflowgid", NOBODY);
}

bool has_same_flags(const ByteString& old_path, int fd) {
  KeepErrno keep_errno;
  struct statx old_info {};
  struct statx new_info {};
  if (!statx_of(AT_FDCWD, old_path.c_str(), AT_SYMLINK_NOFOLLOW, old_info) ||
      !statx_of(fd, "", AT_EMPTY_PATH, new_info))
    return false;
  const std::uint64_t shown =
      KEPT_FLAGS & old_info.stx_attributes_mask & new_info.stx_attributes_mask;
  return (old_info.stx_attributes & shown) == (new_info.stx_attributes & shown);
}
