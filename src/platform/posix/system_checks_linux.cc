// The checks of system_checks.h on Linux: statx tells a file's lock flags
// and whether it is a mount's root without opening it; the inode flags
// that statx does not show are read and set through ioctl.

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/keep_errno.h"
#include "platform/posix/system_checks.h"

namespace {

// The inode flags a write in place keeps and a new file may not have.
// Lock flags are not among them: such a file is never replaced.
constexpr unsigned int KEPT_FLAGS =
    FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
    FS_NOATIME_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
    FS_NOCOW_FL | FS_PROJINHERIT_FL | FS_DAX_FL;

bool statx_of(const ByteString& path, struct statx& info) {
  return ::statx(AT_FDCWD, path.c_str(),
                 AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_BASIC_STATS,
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

// A file system without inode flags gives none, and so does a system
// that offers no call to read them (an emulator of another processor may
// not carry the call through).
bool no_flags_here(int error) {
  return error == ENOTTY || error == EOPNOTSUPP || error == ENOSYS;
}

bool read_flags(int fd, unsigned int& flags) {
  int value = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) {
    flags = 0;
    return no_flags_here(errno);
  }
  flags = static_cast<unsigned int>(value) & KEPT_FLAGS;
  return true;
}

bool read_project(int fd, fsxattr& project) {
  project = fsxattr{};
  return ::ioctl(fd, FS_IOC_FSGETXATTR, &project) == 0 || no_flags_here(errno);
}

bool same_project(const fsxattr& a, const fsxattr& b) {
  constexpr __u32 INHERIT = FS_XFLAG_PROJINHERIT;
  return a.fsx_projid == b.fsx_projid &&
         (a.fsx_xflags & INHERIT) == (b.fsx_xflags & INHERIT);
}

// Gives `fd` the flags and project of `old`, where they differ.
bool copy_flags_between(int old, int fd) {
  unsigned int old_flags = 0;
  unsigned int new_flags = 0;
  if (!read_flags(old, old_flags) || !read_flags(fd, new_flags)) return false;
  if (old_flags != new_flags) {
    int all = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &all) != 0) return false;
    const auto wanted = static_cast<int>(
        (static_cast<unsigned int>(all) & ~KEPT_FLAGS) | old_flags);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &wanted) != 0 ||
        !read_flags(fd, new_flags) || new_flags != old_flags)
      return false;
  }
  fsxattr old_project{};
  fsxattr new_project{};
  if (!read_project(old, old_project) || !read_project(fd, new_project))
    return false;
  if (same_project(old_project, new_project)) return true;
  new_project.fsx_projid = old_project.fsx_projid;
  constexpr __u32 INHERIT = FS_XFLAG_PROJINHERIT;
  new_project.fsx_xflags =
      (new_project.fsx_xflags & ~INHERIT) | (old_project.fsx_xflags & INHERIT);
  return ::ioctl(fd, FS_IOC_FSSETXATTR, &new_project) == 0 &&
         read_project(fd, new_project) &&
         same_project(old_project, new_project);
}

}  // namespace

bool is_locked(const ByteString& path) {
  KeepErrno keep_errno;
  struct statx info {};
  return statx_of(path, info) &&
         (info.stx_attributes &
          (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND | STATX_ATTR_VERITY)) != 0;
}

bool is_mount_point(const ByteString& path, const struct stat& file,
                    const struct stat& directory) {
  KeepErrno keep_errno;
  if (file.st_dev != directory.st_dev) return true;
  struct statx info {};
  return statx_of(path, info) &&
         (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

bool is_process_directory(const ByteString& path,
                          const struct stat& /*directory*/) {
  KeepErrno keep_errno;
  struct statfs info {};
  return ::statfs(path.c_str(), &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

bool has_unmapped_owner(const struct stat& file) {
  KeepErrno keep_errno;
  constexpr unsigned long NOBODY = 65534;
  return file.st_uid == read_setting("/proc/sys/kernel/overflowuid", NOBODY) ||
         file.st_gid == read_setting("/proc/sys/kernel/overflowgid", NOBODY);
}

// The old file is opened for reading only, and without waiting: a write
// in place would open it too, for writing, so this disturbs nothing that
// the shell's write would not. One that cannot be read cannot tell its
// flags, and is written in place.
bool copy_flags(const ByteString& old_path, int fd) {
  KeepErrno keep_errno;
  const int old = ::open(old_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK |
                                               O_NOCTTY | O_CLOEXEC);
  if (old < 0) return false;
  const bool copied = copy_flags_between(old, fd);
  ::close(old);
  return copied;
}

bool rename_to_new_name(const ByteString& from, const ByteString& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system that cannot be asked: looked at just before.
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}
