// The checks of system_checks.h, over the system's calls. statx tells a
// file's lock flags and whether it is a mount's root without opening it;
// the inode flags that statx does not show are read and set as such;
// fstatfs names the file system; fallocate takes space ahead. Where a
// call is lacking (ENOSYS: a system other than Linux, or a build without
// it), each check gives what stat(2) alone tells.

#include "platform/posix/system_checks.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>

namespace {

// Renames `from` to `to` where nothing was there a moment ago: the best
// a system can do without a rename that refuses to replace.
int rename_where_nothing_is(SystemCalls& calls, int directory,
                            const std::string& from, const std::string& to) {
  struct stat info {};
  if (calls.stat_at(directory, to, false, info) == 0) return EEXIST;
  return calls.rename_at(directory, from, to, RenameMode::replace);
}

// A file system without inode flags gives none, and so does a system
// that offers no call to read them (an emulator of another processor may
// not carry the call through).
bool no_flags_here(int error) {
  return error == ENOTTY || error == EOPNOTSUPP || error == ENOSYS;
}

// The inode flags, as Linux numbers them, that a write in place keeps and
// a new file may not have: secure deletion, undeletion, compression,
// synchronous updates, no dump, no access time, no compression, data
// journalling, no tail merging, no copy on write, project inheritance and
// DAX. The lock flags are not among them: such a file is never replaced.
constexpr unsigned int KEPT_FLAGS = 0x00000001U | 0x00000002U | 0x00000004U |
                                    0x00000008U | 0x00000040U | 0x00000080U |
                                    0x00000400U | 0x00004000U | 0x00008000U |
                                    0x00800000U | 0x20000000U | 0x02000000U;
// Mapped by extents rather than by block maps.
constexpr unsigned int EXTENT_FLAG = 0x00080000U;

// The extended flags of the same kind (XFS shows its own this way), with
// which the extent size hints and the project count too: real-time,
// synchronous, no access time, no dump, project inheritance, an extent
// size hint, no defragmenting, file streams, DAX and a copy-on-write
// extent size hint. Not among them: the lock flags, the ones the file
// system keeps for itself (it has attributes, space was allocated ahead)
// and those for directories only.
constexpr std::uint32_t KEPT_XFLAGS =
    0x00000001U | 0x00000020U | 0x00000040U | 0x00000080U | 0x00000200U |
    0x00000800U | 0x00002000U | 0x00004000U | 0x00008000U | 0x00010000U;

bool read_flags(SystemCalls& calls, int fd, unsigned int& flags) {
  const int error = calls.inode_flags(fd, flags);
  if (error != 0) flags = 0;
  flags &= KEPT_FLAGS;
  return error == 0 || no_flags_here(error);
}

bool read_extended_flags(SystemCalls& calls, int fd, ExtendedFlags& extended) {
  const int error = calls.extended_flags(fd, extended);
  if (error != 0) extended = ExtendedFlags{};
  return error == 0 || no_flags_here(error);
}

bool same_extended_flags(const ExtendedFlags& a, const ExtendedFlags& b) {
  return (a.flags & KEPT_XFLAGS) == (b.flags & KEPT_XFLAGS) &&
         a.extent_size == b.extent_size &&
         a.copy_on_write_extent_size == b.copy_on_write_extent_size &&
         a.project == b.project;
}

// Whether the new file is mapped by extents where the old one is not: on
// an ext3 upgraded in place, new files get extents and old ones keep
// their block maps. A write in place keeps the map, and extents cannot be
// taken off.
bool gains_extents(SystemCalls& calls, int old, int fd) {
  unsigned int old_flags = 0;
  unsigned int new_flags = 0;
  if (calls.inode_flags(old, old_flags) != 0 ||
      calls.inode_flags(fd, new_flags) != 0)
    return false;
  return (new_flags & EXTENT_FLAG) != 0 && (old_flags & EXTENT_FLAG) == 0;
}

bool copy_simple_flags(SystemCalls& calls, int old, int fd) {
  unsigned int old_flags = 0;
  unsigned int new_flags = 0;
  if (!read_flags(calls, old, old_flags) || !read_flags(calls, fd, new_flags))
    return false;
  if (gains_extents(calls, old, fd)) return false;
  if (old_flags == new_flags) return true;
  unsigned int all = 0;
  if (calls.inode_flags(fd, all) != 0) return false;
  return calls.set_inode_flags(fd, (all & ~KEPT_FLAGS) | old_flags) == 0 &&
         read_flags(calls, fd, new_flags) && new_flags == old_flags;
}

// Everything the extended flags hold counts: what the new file took from
// its directory (an extent size hint, say) and the old file lacks is a
// difference too.
bool copy_extended_flags(SystemCalls& calls, int old, int fd) {
  ExtendedFlags old_extended;
  ExtendedFlags new_extended;
  if (!read_extended_flags(calls, old, old_extended) ||
      !read_extended_flags(calls, fd, new_extended))
    return false;
  if (same_extended_flags(old_extended, new_extended)) return true;
  new_extended.flags =
      (new_extended.flags & ~KEPT_XFLAGS) | (old_extended.flags & KEPT_XFLAGS);
  new_extended.extent_size = old_extended.extent_size;
  new_extended.copy_on_write_extent_size =
      old_extended.copy_on_write_extent_size;
  new_extended.project = old_extended.project;
  return calls.set_extended_flags(fd, new_extended) == 0 &&
         read_extended_flags(calls, fd, new_extended) &&
         same_extended_flags(old_extended, new_extended);
}

// Whether any extent of the file before `end` is shared with another file,
// or that cannot be told. A file system that cannot list its extents
// (tmpfs) shares none; a system that has no call to list them may share
// any (APFS's clones, say).
bool shares_blocks(SystemCalls& calls, int fd, std::uint64_t end) {
  std::vector<Extent> extents;
  for (std::uint64_t start = 0; start < end;) {
    const int error = calls.extents(fd, start, end - start, extents);
    if (error != 0) return error == ENOSYS || !no_flags_here(error);
    if (extents.empty()) return false;
    for (const Extent& extent : extents) {
      if (extent.shared) return true;
      if (extent.last) return false;
      const std::uint64_t next = extent.start + extent.length;
      if (next <= start) return true;
      start = next;
    }
  }
  return false;
}

// The file system types, as Linux's fstatfs numbers them.
constexpr std::uint64_t EXT_TYPE = 0xEF53;  // ext2, ext3 and ext4 alike
constexpr std::uint64_t XFS_TYPE = 0x58465342;
constexpr std::uint64_t TMPFS_TYPE = 0x01021994;
constexpr std::uint64_t RAMFS_TYPE = 0x858458f6;
constexpr std::uint64_t MSDOS_TYPE = 0x4d44;  // vfat and msdos
constexpr std::uint64_t EXFAT_TYPE = 0x2011BAB0;
constexpr std::uint64_t NTFS3_TYPE = 0x7366746e;
constexpr std::uint64_t BTRFS_TYPE = 0x9123683E;
constexpr std::uint64_t ZFS_TYPE = 0x2fc12fc1;
constexpr std::uint64_t BCACHEFS_TYPE = 0xca451a4e;
constexpr std::uint64_t FUSE_TYPE = 0x65735546;
constexpr std::uint64_t PROC_TYPE = 0x9fa0;

// File systems known to write a file's blocks over where they are, so that
// the blocks a file has are room for as many bytes: the ext family, XFS
// (but for blocks shared between files), the memory file systems, and
// those of USB sticks and Windows disks in the kernel: FAT, exFAT and NTFS.
bool writes_over_in_place(std::uint64_t type) {
  return type == EXT_TYPE || type == XFS_TYPE || type == TMPFS_TYPE ||
         type == RAMFS_TYPE || type == MSDOS_TYPE || type == EXFAT_TYPE ||
         type == NTFS3_TYPE;
}

// File systems that write every block anew.
bool copies_on_write(std::uint64_t type) {
  return type == BTRFS_TYPE || type == ZFS_TYPE || type == BCACHEFS_TYPE;
}

}  // namespace

// Linux shows an id that has no number in the user namespace as its
// overflow id; a system without user namespaces has no such setting.
bool has_unmapped_owner(SystemCalls& calls, const struct stat& file) {
  unsigned long user = 0;
  unsigned long group = 0;
  return (calls.read_setting("/proc/sys/kernel/overflowuid", user) == 0 &&
          file.st_uid == user) ||
         (calls.read_setting("/proc/sys/kernel/overflowgid", group) == 0 &&
          file.st_gid == group);
}

bool is_locked(SystemCalls& calls, int directory, const std::string& name) {
  FileAttributes attributes;
  return calls.attributes_at(directory, name, attributes) == 0 &&
         (attributes.immutable || attributes.append_only || attributes.verity);
}

bool is_mount_point(SystemCalls& calls, int directory, const std::string& name,
                    const struct stat& file,
                    const struct stat& directory_info) {
  if (file.st_dev != directory_info.st_dev) return true;
  FileAttributes attributes;
  return calls.attributes_at(directory, name, attributes) == 0 &&
         attributes.mount_root_known && attributes.mount_root;
}

bool same_flags(SystemCalls& calls, int a, int b) {
  unsigned int a_flags = 0;
  unsigned int b_flags = 0;
  ExtendedFlags a_extended;
  ExtendedFlags b_extended;
  return read_flags(calls, a, a_flags) && read_flags(calls, b, b_flags) &&
         a_flags == b_flags && read_extended_flags(calls, a, a_extended) &&
         read_extended_flags(calls, b, b_extended) &&
         same_extended_flags(a_extended, b_extended);
}

bool copy_flags(SystemCalls& calls, int old, int fd) {
  return copy_simple_flags(calls, old, fd) &&
         copy_extended_flags(calls, old, fd);
}

int rename_to_new_name(SystemCalls& calls, int directory,
                       const std::string& from, const std::string& to) {
  const int error =
      calls.rename_at(directory, from, to, RenameMode::no_replace);
  if (error != EINVAL && error != ENOSYS) return error;
  // A file system or system that cannot be asked: looked at just before.
  return rename_where_nothing_is(calls, directory, from, to);
}

int exchange_names(SystemCalls& calls, int directory, const std::string& a,
                   const std::string& b) {
  return calls.rename_at(directory, a, b, RenameMode::exchange);
}

// A system with no call that starts the writing without waiting for it
// writes the data out in its own time.
void start_writing_back(SystemCalls& calls, int fd) {
  calls.start_writing_back(fd);
}

// Taken beyond the end as well as over the old bytes, so that neither the
// length nor a byte changes, and a refusal leaves the file as it was.
// (XFS then marks the file as given space ahead, which no call takes off.)
// Where fallocate is lacking (POSIX's posix_fallocate may change the
// length, and some systems lack it), the free space is compared instead.
int reserve_file_space(SystemCalls& calls, int fd, std::uint64_t start,
                       std::uint64_t length, bool unshare) {
  const int error = calls.reserve(fd, start, length, unshare);
  return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL ? EOPNOTSUPP
                                                                   : error;
}

// Where the file system's type cannot be told, a process file system is
// the one mounted at /proc.
bool is_process_directory(SystemCalls& calls, int directory,
                          const struct stat& directory_info) {
  std::uint64_t type = 0;
  const int error = calls.file_system_type(directory, type);
  if (error != ENOSYS) return error == 0 && type == PROC_TYPE;
  struct stat proc {};
  return calls.stat_at(AT_FDCWD, "/proc/self", true, proc) == 0 &&
         proc.st_dev == directory_info.st_dev;
}

// Where the file system cannot be told, the names are taken as they are
// spelt.
bool renames_may_respell(SystemCalls& calls, int directory) {
  std::uint64_t type = 0;
  return calls.file_system_type(directory, type) == 0 && type == FUSE_TYPE;
}

// Where the file system cannot be told, neither can how it writes.
Overwriting how_blocks_are_written_over(SystemCalls& calls, int fd,
                                        std::uint64_t end) {
  std::uint64_t type = 0;
  if (calls.file_system_type(fd, type) != 0) return Overwriting::unknown;
  if (copies_on_write(type)) return Overwriting::always_in_new_blocks;
  if (!writes_over_in_place(type)) return Overwriting::unknown;
  return shares_blocks(calls, fd, end) ? Overwriting::shared_blocks_in_new_ones
                                       : Overwriting::in_place;
}
