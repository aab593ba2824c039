// The checks of system_checks.h. On Linux, statx tells a file's lock
// flags and whether it is a mount's root without opening it; the inode
// flags that statx does not show are read and set through ioctl; fstatfs
// names the file system; fallocate takes space ahead. Each is used where
// the build found it (ROMLINK_HAVE_*); elsewhere the checks are what
// stat(2) tells.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/system_checks.h"

#if ROMLINK_HAVE_INODE_FLAGS || ROMLINK_HAVE_FIEMAP
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#if ROMLINK_HAVE_FIEMAP
#include <linux/fiemap.h>
#endif
#if ROMLINK_HAVE_LINUX_MAGIC
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace {

// Renames `from` to `to` where nothing was there a moment ago: the best
// a system can do without a rename that refuses to replace.
int rename_where_nothing_is(int directory, const char* from, const char* to) {
  struct stat info {};
  if (::fstatat(directory, to, &info, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(directory, from, directory, to) == 0 ? 0 : errno;
}

// Reads a number from a file of /proc/sys, where the system has it.
bool read_setting(const char* path, unsigned long& value) {
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return false;
  const bool read = std::fscanf(file, "%lu", &value) == 1;
  std::fclose(file);
  return read;
}

}  // namespace

// Linux shows an id that has no number in the user namespace as its
// overflow id; a system without user namespaces has no such setting.
bool has_unmapped_owner(const struct stat& file) {
  unsigned long user = 0;
  unsigned long group = 0;
  return (read_setting("/proc/sys/kernel/overflowuid", user) &&
          file.st_uid == user) ||
         (read_setting("/proc/sys/kernel/overflowgid", group) &&
          file.st_gid == group);
}

#if ROMLINK_HAVE_STATX

namespace {

bool statx_of(int directory, const char* name, struct statx& info) {
  const int empty = *name == '\0' ? AT_EMPTY_PATH : 0;
  return ::statx(directory, name,
                 AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | empty,
                 STATX_BASIC_STATS, &info) == 0;
}

}  // namespace

bool is_locked(int directory, const char* name) {
  struct statx info {};
  return statx_of(directory, name, info) &&
         (info.stx_attributes &
          (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND | STATX_ATTR_VERITY)) != 0;
}

bool is_mount_point(int directory, const char* name, const struct stat& file,
                    const struct stat& directory_info) {
  if (file.st_dev != directory_info.st_dev) return true;
  struct statx info {};
  return statx_of(directory, name, info) &&
         (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

#else

bool is_locked(int /*directory*/, const char* /*name*/) { return false; }

bool is_mount_point(int /*directory*/, const char* /*name*/,
                    const struct stat& file,
                    const struct stat& directory_info) {
  return file.st_dev != directory_info.st_dev;
}

#endif

#if ROMLINK_HAVE_INODE_FLAGS || ROMLINK_HAVE_FIEMAP

namespace {

// A file system without inode flags gives none, and so does a system
// that offers no call to read them (an emulator of another processor may
// not carry the call through).
[[maybe_unused]] bool no_flags_here(int error) {
  return error == ENOTTY || error == EOPNOTSUPP || error == ENOSYS;
}

}  // namespace

#endif

#if ROMLINK_HAVE_INODE_FLAGS

namespace {

// The inode flags a write in place keeps and a new file may not have.
// Lock flags are not among them: such a file is never replaced.
constexpr unsigned int KEPT_FLAGS =
    FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
    FS_NOATIME_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
    FS_NOCOW_FL | FS_PROJINHERIT_FL | FS_DAX_FL;

// The extended flags of the same kind (XFS shows its own this way), with
// which the extent size hints and the project count too. Not among them:
// the lock flags, the ones the file system keeps for itself (it has
// attributes, space was allocated ahead) and those for directories only.
constexpr __u32 KEPT_XFLAGS =
    FS_XFLAG_REALTIME | FS_XFLAG_SYNC | FS_XFLAG_NOATIME | FS_XFLAG_NODUMP |
    FS_XFLAG_PROJINHERIT | FS_XFLAG_EXTSIZE | FS_XFLAG_NODEFRAG |
    FS_XFLAG_FILESTREAM | FS_XFLAG_DAX | FS_XFLAG_COWEXTSIZE;

bool read_flags(int fd, unsigned int& flags) {
  int value = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) {
    flags = 0;
    return no_flags_here(errno);
  }
  flags = static_cast<unsigned int>(value) & KEPT_FLAGS;
  return true;
}

bool read_extended_flags(int fd, fsxattr& extended) {
  extended = fsxattr{};
  return ::ioctl(fd, FS_IOC_FSGETXATTR, &extended) == 0 || no_flags_here(errno);
}

bool same_extended_flags(const fsxattr& a, const fsxattr& b) {
  return (a.fsx_xflags & KEPT_XFLAGS) == (b.fsx_xflags & KEPT_XFLAGS) &&
         a.fsx_extsize == b.fsx_extsize &&
         a.fsx_cowextsize == b.fsx_cowextsize && a.fsx_projid == b.fsx_projid;
}

// Whether the new file is mapped by extents where the old one is not: on
// an ext3 upgraded in place, new files get extents and old ones keep
// their block maps. A write in place keeps the map, and extents cannot be
// taken off.
bool gains_extents(int old, int fd) {
  int old_flags = 0;
  int new_flags = 0;
  if (::ioctl(old, FS_IOC_GETFLAGS, &old_flags) != 0 ||
      ::ioctl(fd, FS_IOC_GETFLAGS, &new_flags) != 0)
    return false;
  return (static_cast<unsigned int>(new_flags) & FS_EXTENT_FL) != 0 &&
         (static_cast<unsigned int>(old_flags) & FS_EXTENT_FL) == 0;
}

bool copy_simple_flags(int old, int fd) {
  unsigned int old_flags = 0;
  unsigned int new_flags = 0;
  if (!read_flags(old, old_flags) || !read_flags(fd, new_flags)) return false;
  if (gains_extents(old, fd)) return false;
  if (old_flags == new_flags) return true;
  int all = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &all) != 0) return false;
  const auto wanted = static_cast<int>(
      (static_cast<unsigned int>(all) & ~KEPT_FLAGS) | old_flags);
  return ::ioctl(fd, FS_IOC_SETFLAGS, &wanted) == 0 &&
         read_flags(fd, new_flags) && new_flags == old_flags;
}

// Everything the extended flags hold counts: what the new file took from
// its directory (an extent size hint, say) and the old file lacks is a
// difference too.
bool copy_extended_flags(int old, int fd) {
  fsxattr old_extended{};
  fsxattr new_extended{};
  if (!read_extended_flags(old, old_extended) ||
      !read_extended_flags(fd, new_extended))
    return false;
  if (same_extended_flags(old_extended, new_extended)) return true;
  new_extended.fsx_xflags = (new_extended.fsx_xflags & ~KEPT_XFLAGS) |
                            (old_extended.fsx_xflags & KEPT_XFLAGS);
  new_extended.fsx_extsize = old_extended.fsx_extsize;
  new_extended.fsx_cowextsize = old_extended.fsx_cowextsize;
  new_extended.fsx_projid = old_extended.fsx_projid;
  return ::ioctl(fd, FS_IOC_FSSETXATTR, &new_extended) == 0 &&
         read_extended_flags(fd, new_extended) &&
         same_extended_flags(old_extended, new_extended);
}

}  // namespace

bool copy_flags(int old, int fd) {
  return copy_simple_flags(old, fd) && copy_extended_flags(old, fd);
}

#else

// Where inode flags cannot be read, none is assumed lost.
bool copy_flags(int /*old*/, int /*fd*/) { return true; }

#endif

#if ROMLINK_HAVE_RENAMEAT2

int rename_to_new_name(int directory, const char* from, const char* to) {
  if (::renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system that cannot be asked: looked at just before.
  return rename_where_nothing_is(directory, from, to);
}

int exchange_names(int directory, const char* a, const char* b) {
  return ::renameat2(directory, a, directory, b, RENAME_EXCHANGE) == 0 ? 0
                                                                       : errno;
}

#else

// Looked at just before: POSIX has no rename that refuses to replace.
int rename_to_new_name(int directory, const char* from, const char* to) {
  return rename_where_nothing_is(directory, from, to);
}

int exchange_names(int /*directory*/, const char* /*a*/, const char* /*b*/) {
  return ENOSYS;
}

#endif

#if ROMLINK_HAVE_SYNC_FILE_RANGE

void start_writing_back(int fd) {
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

#else

// POSIX has no call that starts the writing without waiting for it: the
// system writes the data out in its own time.
void start_writing_back(int /*fd*/) {}

#endif

#if ROMLINK_HAVE_FALLOCATE

// Taken beyond the end as well as over the old bytes, so that neither the
// length nor a byte changes, and a refusal leaves the file as it was.
// (XFS then marks the file as given space ahead, which no call takes off.)
int reserve_file_space(int fd, std::uint64_t start, std::uint64_t length,
                       bool unshare) {
  const int mode =
      FALLOC_FL_KEEP_SIZE | (unshare ? FALLOC_FL_UNSHARE_RANGE : 0);
  if (::fallocate(fd, mode, static_cast<off_t>(start),
                  static_cast<off_t>(length)) == 0)
    return 0;
  const int error = errno;
  return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL ? EOPNOTSUPP
                                                                   : error;
}

#else

// POSIX's posix_fallocate may change the length, and some systems lack
// it: the free space is compared instead.
int reserve_file_space(int /*fd*/, std::uint64_t /*start*/,
                       std::uint64_t /*length*/, bool /*unshare*/) {
  return EOPNOTSUPP;
}

#endif

namespace {

#if ROMLINK_HAVE_FIEMAP

// Whether any extent of the file before `end` is shared with another file,
// or that cannot be told. A file system that cannot list its extents
// (tmpfs) shares none.
[[maybe_unused]] bool shares_blocks(int fd, std::uint64_t end) {
  constexpr std::uint32_t EXTENTS_AT_ONCE = 32;
  alignas(fiemap) unsigned char
      buffer[sizeof(fiemap) + EXTENTS_AT_ONCE * sizeof(fiemap_extent)];
  std::uint64_t start = 0;
  while (start < end) {
    std::memset(buffer, 0, sizeof buffer);
    auto* map = reinterpret_cast<fiemap*>(buffer);
    map->fm_start = start;
    map->fm_length = end - start;
    map->fm_extent_count = EXTENTS_AT_ONCE;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return !no_flags_here(errno);
    if (map->fm_mapped_extents == 0) return false;
    for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& extent = map->fm_extents[i];
      if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) return true;
      if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) return false;
      const std::uint64_t next = extent.fe_logical + extent.fe_length;
      if (next <= start) return true;
      start = next;
    }
  }
  return false;
}

#else

// Which blocks a file shares with copies of it cannot be told here: any
// may be.
[[maybe_unused]] bool shares_blocks(int /*fd*/, std::uint64_t /*end*/) {
  return true;
}

#endif

}  // namespace

#if ROMLINK_HAVE_LINUX_MAGIC

namespace {

using FileSystemType = decltype(statfs::f_type);

// File systems known to write a file's blocks over where they are, so that
// the blocks a file has are room for as many bytes: the ext family (one
// number for ext2, ext3 and ext4), XFS (but for blocks shared between
// files), the memory file systems, and those of USB sticks and Windows
// disks in the kernel: FAT (vfat and msdos), exFAT and NTFS (ntfs3, which
// has no constant in the kernel's headers).
bool writes_over_in_place(FileSystemType type) {
  constexpr FileSystemType NTFS3_MAGIC = 0x7366746e;
  return type == static_cast<FileSystemType>(EXT4_SUPER_MAGIC) ||
         type == static_cast<FileSystemType>(XFS_SUPER_MAGIC) ||
         type == static_cast<FileSystemType>(TMPFS_MAGIC) ||
         type == static_cast<FileSystemType>(RAMFS_MAGIC) ||
         type == static_cast<FileSystemType>(MSDOS_SUPER_MAGIC) ||
         type == static_cast<FileSystemType>(EXFAT_SUPER_MAGIC) ||
         type == NTFS3_MAGIC;
}

// File systems that write every block anew (ZFS and bcachefs have no
// constant in the kernel's headers).
bool copies_on_write(FileSystemType type) {
  constexpr FileSystemType ZFS_MAGIC = 0x2fc12fc1;
  constexpr FileSystemType BCACHEFS_MAGIC = 0xca451a4e;
  return type == static_cast<FileSystemType>(BTRFS_SUPER_MAGIC) ||
         type == ZFS_MAGIC || type == BCACHEFS_MAGIC;
}

}  // namespace

bool is_process_directory(int directory,
                          const struct stat& /*directory_info*/) {
  struct statfs info {};
  return ::fstatfs(directory, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

bool renames_may_respell(int directory) {
  struct statfs info {};
  return ::fstatfs(directory, &info) == 0 &&
         info.f_type == static_cast<FileSystemType>(FUSE_SUPER_MAGIC);
}

Overwriting how_blocks_are_written_over(int fd, std::uint64_t end) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return Overwriting::unknown;
  if (copies_on_write(info.f_type)) return Overwriting::always_in_new_blocks;
  if (!writes_over_in_place(info.f_type)) return Overwriting::unknown;
  return shares_blocks(fd, end) ? Overwriting::shared_blocks_in_new_ones
                                : Overwriting::in_place;
}

#else

// Where a process file system is mounted, it is at /proc.
bool is_process_directory(int /*directory*/,
                          const struct stat& directory_info) {
  struct stat proc {};
  return ::stat("/proc/self", &proc) == 0 &&
         proc.st_dev == directory_info.st_dev;
}

// Which file system a directory is on cannot be told here: the names are
// taken as they are spelt.
bool renames_may_respell(int /*directory*/) { return false; }

// Which file system a file is on, and which blocks it shares with copies
// (APFS's clones, say), cannot be told here.
Overwriting how_blocks_are_written_over(int /*fd*/, std::uint64_t /*end*/) {
  return Overwriting::unknown;
}

#endif
