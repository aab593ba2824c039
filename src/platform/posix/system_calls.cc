// The system's own calls (system_calls.h), each passed through as it is.
// Where the build found a call lacking (ROMLINK_HAVE_*), it fails with
// ENOSYS; what that means for the output is decided by its callers.

#include "platform/posix/system_calls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#if ROMLINK_HAVE_INODE_FLAGS || ROMLINK_HAVE_FIEMAP
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#if ROMLINK_HAVE_FIEMAP
#include <linux/fiemap.h>
#endif
#if ROMLINK_HAVE_LINUX_MAGIC
#include <sys/vfs.h>
#endif
#if ROMLINK_HAVE_XATTR
#include <sys/xattr.h>
#endif

namespace {

// Gives the system's calls one shape: a method that can fail returns 0 or the errno value, and its
// findings go out through reference parameters. `result` is handed the finished comparison, so the
// call has already run and set errno by the time errno is read. Methods that depend on the build
// are declared in the class and defined below in pairs, of which the build compiles one. Short
// reads and writes, and EINTR, are passed on to the caller and not retried here. The object holds
// no state, and `system_calls` hands out the same one each time.
int result(bool ok) { return ok ? 0 : errno; }

class RealSystemCalls final : public SystemCalls {
 public:
  // `fd` is overwritten even on failure, with -1, so it must not hold a descriptor the caller
  // still has to close.
  int open_at(int directory, const std::string& name, int flags, mode_t mode,
              int& fd) override {
    fd = ::openat(directory, name.c_str(), flags, mode);
    return result(fd >= 0);
  }
  int close(int fd) override { return result(::close(fd) == 0); }
  int duplicate(int fd, int& copy) override {
    // Sets close-on-exec in the same step as the copy, so no program started in between inherits
    // it. The copy shares the file offset and any flock lock with the original.
    copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return result(copy >= 0);
  }
  int stat(int fd, struct stat& info) override {
    return result(::fstat(fd, &info) == 0);
  }
  int stat_at(int directory, const std::string& name, bool follow,
              struct stat& info) override {
    return result(::fstatat(directory, name.c_str(), &info,
                            follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0);
  }
  int attributes_at(int directory, const std::string& name,
                    FileAttributes& attributes) override;
  int may_write_at(int directory, const std::string& name) override {
    // AT_EACCESS asks on behalf of the effective user and group, as an open would; without it the
    // real ones would be checked.
    return result(::faccessat(directory, name.c_str(), W_OK, AT_EACCESS) == 0);
  }
  int read_link_at(int directory, const std::string& name,
                   std::string& target) override {
    // readlinkat cuts a long target short without saying so, and adds no terminator. A count equal
    // to the room may therefore be a cut target, and just a smaller one is accepted: a target of
    // 256 bytes fills the first buffer, is read again with room for 512, and is then cut to 256.
    for (std::size_t room = 256;; room *= 2) {
      target.resize(room);
      const ssize_t length =
          ::readlinkat(directory, name.c_str(), target.data(), room);
      if (length < 0) return errno;
      if (static_cast<std::size_t>(length) < room) {
        target.resize(static_cast<std::size_t>(length));
        return 0;
      }
    }
  }
  int list_directory(int directory, std::vector<std::string>& names) override {
    names.clear();
    // Opens the directory anew, because closedir closes the descriptor it was given and the caller
    // keeps `directory`. A duplicate would not do either: it would share the reading position, and
    // a second listing could start at the end.
    const int listing =
        ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return errno;
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
      // Saved first, since close may change errno.
      const int error = errno;
      ::close(listing);
      return error;
    }
    // The names come in no particular order, and include "." and ".." where the system lists them.
    while (const dirent* entry = ::readdir(entries))
      names.emplace_back(entry->d_name);
    ::closedir(entries);
    return 0;
  }
  int rename_at(int directory, const std::string& from, const std::string& to,
                RenameMode mode) override;
  // Takes a plain pointer because end_by_signal calls it inside a signal handler, where building a
  // std::string could allocate memory. Keep it to the bare system call.
  int unlink_at(int directory, const char* name) override {
    return result(::unlinkat(directory, name, 0) == 0);
  }

  int file_system_type(int fd, std::uint64_t& type) override;
  int space(int fd, SpaceFigures& figures) override {
    struct statvfs space {};
    if (::fstatvfs(fd, &space) != 0) return errno;
    // The three counts are in units of f_frsize. f_bavail leaves out the blocks that f_bfree
    // counts but ordinary users may not have.
    figures = {space.f_frsize, space.f_blocks, space.f_bfree, space.f_bavail};
    return 0;
  }

  int lock(int fd) override {
    // LOCK_NB makes this fail at once with EWOULDBLOCK when another open of the file holds the
    // lock. The lock belongs to the open file, so it lasts until the last duplicate of the
    // descriptor is closed, or until it is unlocked.
    return result(::flock(fd, LOCK_EX | LOCK_NB) == 0);
  }
  int reserve(int fd, std::uint64_t start, std::uint64_t length,
              bool unshare) override;
  int truncate(int fd, std::uint64_t length) override {
    return result(::ftruncate(fd, static_cast<off_t>(length)) == 0);
  }
  int read_at(int fd, char* buffer, std::size_t size, std::uint64_t at,
              std::size_t& count) override {
    // Leaves the file offset alone. Success with a `count` of 0 for a nonzero `size` means the end
    // of the file; on failure `count` is 0 too, so the returned value tells the two apart.
    const ssize_t got = ::pread(fd, buffer, size, static_cast<off_t>(at));
    count = got > 0 ? static_cast<std::size_t>(got) : 0;
    return result(got >= 0);
  }
  int write_at(int fd, const char* bytes, std::size_t size, std::uint64_t at,
               std::size_t& count) override {
    const ssize_t wrote = ::pwrite(fd, bytes, size, static_cast<off_t>(at));
    count = wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
    return result(wrote >= 0);
  }
  // Writes at the file offset and moves it, unlike write_at, so it also serves outputs that cannot
  // seek, such as pipes.
  int write(int fd, const char* bytes, std::size_t size,
            std::size_t& count) override {
    const ssize_t wrote = ::write(fd, bytes, size);
    count = wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
    return result(wrote >= 0);
  }
  int seek(int fd, std::uint64_t offset, SeekFrom from,
           std::uint64_t& at) override {
    int whence = SEEK_SET;
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
    if (from == SeekFrom::data) whence = SEEK_DATA;
    if (from == SeekFrom::hole) whence = SEEK_HOLE;
#else
    if (from != SeekFrom::start) return ENOSYS;
#endif
    // Moves the file offset as well as reporting it. A search for data fails with ENXIO when none
    // lies at or after `offset`, so that error can be an answer rather than a fault.
    const off_t found = ::lseek(fd, static_cast<off_t>(offset), whence);
    at = found >= 0 ? static_cast<std::uint64_t>(found) : 0;
    return result(found >= 0);
  }
  int extents(int fd, std::uint64_t start, std::uint64_t length,
              std::vector<Extent>& found) override;
  int start_writing_back(int fd) override;
  int set_times(int fd, const timespec& accessed,
                const timespec& modified) override {
    const timespec times[2] = {accessed, modified};
    return result(::futimens(fd, times) == 0);
  }

  int change_mode(int fd, mode_t mode) override {
    return result(::fchmod(fd, mode) == 0);
  }
  int change_owner(int fd, uid_t user, gid_t group) override {
    return result(::fchown(fd, user, group) == 0);
  }
  int inode_flags(int fd, unsigned int& flags) override;
  int set_inode_flags(int fd, unsigned int flags) override;
  int extended_flags(int fd, ExtendedFlags& flags) override;
  int set_extended_flags(int fd, const ExtendedFlags& flags) override;
  int attribute_names(int fd, std::string& names) override;
  int attribute(int fd, const std::string& name, std::string& value) override;
  int set_attribute(int fd, const std::string& name,
                    const std::string& value) override;
  int remove_attribute(int fd, const std::string& name) override;

  uid_t effective_user() override { return ::geteuid(); }
  gid_t effective_group() override { return ::getegid(); }
  int groups(std::vector<gid_t>& groups) override {
    // A size of 0 asks just for the number of groups. The second call may return fewer, hence the
    // second resize.
    const int count = ::getgroups(0, nullptr);
    if (count < 0) return errno;
    groups.resize(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    if (got < 0) return errno;
    groups.resize(static_cast<std::size_t>(got));
    return 0;
  }
  int read_setting(const std::string& path, unsigned long& value) override {
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return errno;
    // A file that does not begin with a number leaves errno without a meaning, so EINVAL is
    // returned in its place.
    const bool read = std::fscanf(file, "%lu", &value) == 1;
    std::fclose(file);
    return read ? 0 : EINVAL;
  }
  // Adds to the signals already blocked and hands back the mask from before. EndingSignalsHeld
  // gives that mask to set_signal_mask, so signals that were blocked earlier stay blocked.
  int block_signals(const sigset_t& signals, sigset_t& before) override {
    return result(::sigprocmask(SIG_BLOCK, &signals, &before) == 0);
  }
  int set_signal_mask(const sigset_t& mask) override {
    return result(::sigprocmask(SIG_SETMASK, &mask, nullptr) == 0);
  }
  int signal_action(int signal_number, const struct sigaction* action,
                    struct sigaction* previous) override {
    return result(::sigaction(signal_number, action, previous) == 0);
  }
  // The `::` is needed: without it the method would call itself.
  void raise(int signal_number) override { ::raise(signal_number); }
  void sleep(long nanoseconds) override {
    // nanosleep refuses a nanosecond part of a full second or more, so 1500000000 becomes 1 second
    // and 500000000 nanoseconds. A signal that runs a handler ends the pause early.
    const timespec pause{nanoseconds / 1000000000L, nanoseconds % 1000000000L};
    ::nanosleep(&pause, nullptr);
  }
  // For measuring spans: setting the system's clock does not make it jump, as it can real_time_ns.
  std::uint64_t monotonic_ns() override { return clock_ns(CLOCK_MONOTONIC); }
  std::uint64_t real_time_ns() override { return clock_ns(CLOCK_REALTIME); }
  int process_id() override { return static_cast<int>(::getpid()); }

 private:
  static std::uint64_t clock_ns(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    // Widened before multiplying, so that the product is computed in 64 bits: 2 seconds and 5
    // nanoseconds give 2000000005.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000U +
           static_cast<std::uint64_t>(now.tv_nsec);
  }
};

#if ROMLINK_HAVE_STATX

int RealSystemCalls::attributes_at(int directory, const std::string& name,
                                   FileAttributes& attributes) {
  struct statx info {};
  // With an empty name, the file open as `directory` is itself described.
  const int empty = name.empty() ? AT_EMPTY_PATH : 0;
  // A symbolic link is described itself, not its target. AT_STATX_DONT_SYNC accepts what the
  // system has cached, so a network file system need not ask its server.
  if (::statx(directory, name.c_str(),
              AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | empty,
              STATX_BASIC_STATS, &info) != 0)
    return errno;
  const auto has = [&info](std::uint64_t attribute) {
    return (info.stx_attributes & attribute) != 0;
  };
  attributes.immutable = has(STATX_ATTR_IMMUTABLE);
  attributes.append_only = has(STATX_ATTR_APPEND);
  attributes.verity = has(STATX_ATTR_VERITY);
  // A clear attribute bit can mean "no" or "not reported"; the mask tells which. `mount_root` says
  // something just where this is true.
  attributes.mount_root_known =
      (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
  attributes.mount_root = has(STATX_ATTR_MOUNT_ROOT);
  return 0;
}

#else

int RealSystemCalls::attributes_at(int /*directory*/,
                                   const std::string& /*name*/,
                                   FileAttributes& /*attributes*/) {
  return ENOSYS;
}

#endif

#if ROMLINK_HAVE_RENAMEAT2

int RealSystemCalls::rename_at(int directory, const std::string& from,
                               const std::string& to, RenameMode mode) {
  // The ordinary rename avoids renameat2, so it works on file systems that reject its flags.
  if (mode == RenameMode::replace)
    return result(::renameat(directory, from.c_str(), directory, to.c_str()) ==
                  0);
  // An exchange swaps two existing names in one step; the other mode fails with EEXIST if `to`
  // exists.
  const unsigned int flags =
      mode == RenameMode::exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  return result(
      ::renameat2(directory, from.c_str(), directory, to.c_str(), flags) == 0);
}

#else

int RealSystemCalls::rename_at(int directory, const std::string& from,
                               const std::string& to, RenameMode mode) {
  // Failing here matters: a plain rename would silently replace a file that the other modes
  // promise to keep.
  if (mode != RenameMode::replace) return ENOSYS;
  return result(::renameat(directory, from.c_str(), directory, to.c_str()) ==
                0);
}

#endif

#if ROMLINK_HAVE_LINUX_MAGIC

int RealSystemCalls::file_system_type(int fd, std::uint64_t& type) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return errno;
  // f_type is signed on some machines, and a 32-bit value with its top bit set would be
  // sign-extended. Btrfs's 0x9123683E would become 0xFFFFFFFF9123683E; the mask brings it back.
  type = static_cast<std::uint64_t>(info.f_type) & 0xffffffffU;
  return 0;
}

#else

int RealSystemCalls::file_system_type(int /*fd*/, std::uint64_t& /*type*/) {
  return ENOSYS;
}

#endif

#if ROMLINK_HAVE_FALLOCATE

int RealSystemCalls::reserve(int fd, std::uint64_t start, std::uint64_t length,
                             bool unshare) {
  // KEEP_SIZE allocates space, even past the end, without changing the file's length.
  // UNSHARE_RANGE gives the file its own copy of blocks shared with others, so that later writes
  // there need no new space.
  const int mode =
      FALLOC_FL_KEEP_SIZE | (unshare ? FALLOC_FL_UNSHARE_RANGE : 0);
  return result(::fallocate(fd, mode, static_cast<off_t>(start),
                            static_cast<off_t>(length)) == 0);
}

#else

int RealSystemCalls::reserve(int /*fd*/, std::uint64_t /*start*/,
                             std::uint64_t /*length*/, bool /*unshare*/) {
  return ENOSYS;
}

#endif

#if ROMLINK_HAVE_FIEMAP

int RealSystemCalls::extents(int fd, std::uint64_t start, std::uint64_t length,
                             std::vector<Extent>& found) {
  // One call reports at most 32 extents. A caller that needs more asks again from the end of the
  // last one found, until one is marked as the file's last.
  constexpr std::uint32_t EXTENTS_AT_ONCE = 32;
  // The header and its records must lie in one block, since fiemap ends in an array without a size
  // of its own. The bytes are aligned for the cast below.
  alignas(fiemap) unsigned char
      buffer[sizeof(fiemap) + EXTENTS_AT_ONCE * sizeof(fiemap_extent)];
  std::memset(buffer, 0, sizeof buffer);
  auto* map = reinterpret_cast<fiemap*>(buffer);
  map->fm_start = start;
  map->fm_length = length;
  map->fm_extent_count = EXTENTS_AT_ONCE;
  if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return errno;
  // Cleared after the call succeeded, so on an error `found` keeps its earlier contents.
  found.clear();
  for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
    const fiemap_extent& extent = map->fm_extents[i];
    found.push_back({extent.fe_logical, extent.fe_length,
                     (extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0,
                     (extent.fe_flags & FIEMAP_EXTENT_LAST) != 0});
  }
  return 0;
}

#else

int RealSystemCalls::extents(int /*fd*/, std::uint64_t /*start*/,
                             std::uint64_t /*length*/,
                             std::vector<Extent>& /*found*/) {
  return ENOSYS;
}

#endif

#if ROMLINK_HAVE_SYNC_FILE_RANGE

int RealSystemCalls::start_writing_back(int fd) {
  // A length of 0 means through the end of the file. This starts the writing without waiting for
  // it, and does not promise that the data would survive a crash.
  return result(::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0);
}

#else

int RealSystemCalls::start_writing_back(int /*fd*/) { return ENOSYS; }

#endif

#if ROMLINK_HAVE_INODE_FLAGS

int RealSystemCalls::inode_flags(int fd, unsigned int& flags) {
  // The kernel transfers an int here, although the request's definition names a long; a wider
  // variable would be filled in part.
  int value = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) return errno;
  flags = static_cast<unsigned int>(value);
  return 0;
}

int RealSystemCalls::set_inode_flags(int fd, unsigned int flags) {
  const auto value = static_cast<int>(flags);
  return result(::ioctl(fd, FS_IOC_SETFLAGS, &value) == 0);
}

int RealSystemCalls::extended_flags(int fd, ExtendedFlags& flags) {
  fsxattr extended{};
  if (::ioctl(fd, FS_IOC_FSGETXATTR, &extended) != 0) return errno;
  flags = {extended.fsx_xflags, extended.fsx_extsize, extended.fsx_cowextsize,
           extended.fsx_projid};
  return 0;
}

// What the call does not set is kept as the file has it.
int RealSystemCalls::set_extended_flags(int fd, const ExtendedFlags& flags) {
  fsxattr extended{};
  if (::ioctl(fd, FS_IOC_FSGETXATTR, &extended) != 0) return errno;
  // Replaces the whole set of flags, so a caller that wants to change one must start from what
  // extended_flags gave.
  extended.fsx_xflags = flags.flags;
  extended.fsx_extsize = flags.extent_size;
  extended.fsx_cowextsize = flags.copy_on_write_extent_size;
  extended.fsx_projid = flags.project;
  return result(::ioctl(fd, FS_IOC_FSSETXATTR, &extended) == 0);
}

#else

int RealSystemCalls::inode_flags(int /*fd*/, unsigned int& /*flags*/) {
  return ENOSYS;
}
int RealSystemCalls::set_inode_flags(int /*fd*/, unsigned int /*flags*/) {
  return ENOSYS;
}
int RealSystemCalls::extended_flags(int /*fd*/, ExtendedFlags& /*flags*/) {
  return ENOSYS;
}
int RealSystemCalls::set_extended_flags(int /*fd*/,
                                        const ExtendedFlags& /*flags*/) {
  return ENOSYS;
}

#endif

#if ROMLINK_HAVE_XATTR

namespace {

// Asks `get(buffer, size)` for its size with no buffer, then for the
// bytes, again where they grew between the two calls (ERANGE).
template <typename Get>
int read_sized(Get get, std::string& out) {
  for (;;) {
    out.clear();
    const ssize_t size = get(nullptr, 0);
    if (size < 0) return errno;
    out.resize(static_cast<std::size_t>(size));
    const ssize_t got = get(out.data(), out.size());
    if (got >= 0) {
      // The value may have shrunk since it was measured.
      out.resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) {
      // Drops the bytes made room for, so a failed read leaves an empty string.
      out.clear();
      return errno;
    }
  }
}

}  // namespace

// The names come one after another, each ended by a zero byte: "user.a" and "user.b" give 14
// bytes. Split them by the string's size, not as a C string.
int RealSystemCalls::attribute_names(int fd, std::string& names) {
  return read_sized(
      [fd](char* buffer, std::size_t size) {
        return ::flistxattr(fd, buffer, size);
      },
      names);
}

int RealSystemCalls::attribute(int fd, const std::string& name,
                               std::string& value) {
  return read_sized(
      [fd, &name](char* buffer, std::size_t size) {
        return ::fgetxattr(fd, name.c_str(), buffer, size);
      },
      value);
}

int RealSystemCalls::set_attribute(int fd, const std::string& name,
                                   const std::string& value) {
  // Flags of 0 create the attribute or replace it. The size is passed along, so values may contain
  // zero bytes.
  return result(::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) ==
                0);
}

int RealSystemCalls::remove_attribute(int fd, const std::string& name) {
  return result(::fremovexattr(fd, name.c_str()) == 0);
}

#else

int RealSystemCalls::attribute_names(int /*fd*/, std::string& /*names*/) {
  return ENOSYS;
}
int RealSystemCalls::attribute(int /*fd*/, const std::string& /*name*/,
                               std::string& /*value*/) {
  return ENOSYS;
}
int RealSystemCalls::set_attribute(int /*fd*/, const std::string& /*name*/,
                                   const std::string& /*value*/) {
  return ENOSYS;
}
int RealSystemCalls::remove_attribute(int /*fd*/, const std::string& /*name*/) {
  return ENOSYS;
}

#endif

}  // namespace

SystemCalls& system_calls() {
  // Built at the first call. process_signal_cleanup calls this while building its own static
  // object, so this one is finished first and destroyed later, and the reference kept there stays
  // valid.
  static RealSystemCalls calls;
  return calls;
}
