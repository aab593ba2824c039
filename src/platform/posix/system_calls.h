#ifndef ROMLINK_PLATFORM_POSIX_SYSTEM_CALLS_H_
#define ROMLINK_PLATFORM_POSIX_SYSTEM_CALLS_H_

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

// Every call the POSIX output path makes of the system, one method a call,
// at the level of the call itself: what to ask, and what to make of the
// answer, is decided above (replacement.cc, in_place.cc, system_checks.cc,
// attributes.cc, signal_cleanup.cc). The system's own passes each call
// through (system_calls.cc); the tests put a simulated system here, which
// can answer each call as any file system would, or fail it.
//
// Every call gives 0 or the error number the system gave, never errno.
// A call the system or this build lacks fails with ENOSYS.

// What statx tells of a file beyond stat.
struct FileAttributes {
  bool immutable = false;
  bool append_only = false;
  bool verity = false;            // sealed by fs-verity
  bool mount_root_known = false;  // whether mount_root below is told at all
  bool mount_root = false;
};

// fstatvfs's figures, in blocks of `block_size` bytes.
struct SpaceFigures {
  std::uint64_t block_size = 0;
  std::uint64_t blocks = 0;
  std::uint64_t free_blocks = 0;       // root's
  std::uint64_t available_blocks = 0;  // everyone else's
};

// The extended inode flags (FS_IOC_FSGETXATTR), with the values they hold.
struct ExtendedFlags {
  std::uint32_t flags = 0;
  std::uint32_t extent_size = 0;
  std::uint32_t copy_on_write_extent_size = 0;
  std::uint32_t project = 0;
};

// One extent of a file (FIEMAP).
struct Extent {
  std::uint64_t start = 0;  // its first byte in the file
  std::uint64_t length = 0;
  bool shared = false;  // its blocks are another file's too
  bool last = false;    // the file's last
};

enum class RenameMode {
  replace,     // renameat: whatever is at the new name goes
  no_replace,  // renameat2 RENAME_NOREPLACE: EEXIST where a file is there
  exchange,    // renameat2 RENAME_EXCHANGE: both names exist, and swap
};

// How a seek asks.
enum class SeekFrom { start, data, hole };

class SystemCalls {
 public:
  SystemCalls() = default;
  SystemCalls(const SystemCalls&) = delete;
  SystemCalls& operator=(const SystemCalls&) = delete;
  virtual ~SystemCalls() = default;

  // Names and files. `directory` is a descriptor, or AT_FDCWD.
  virtual int open_at(int directory, const std::string& name, int flags,
                      mode_t mode, int& fd) = 0;
  virtual int close(int fd) = 0;
  virtual int duplicate(int fd, int& copy) = 0;  // F_DUPFD_CLOEXEC
  virtual int stat(int fd, struct stat& info) = 0;
  // Not following a symbolic link at the name, unless `follow`.
  virtual int stat_at(int directory, const std::string& name, bool follow,
                      struct stat& info) = 0;
  // statx's attributes of `name` (not followed), or of the directory
  // itself where `name` is empty.
  virtual int attributes_at(int directory, const std::string& name,
                            FileAttributes& attributes) = 0;
  // faccessat(W_OK, AT_EACCESS): 0 where the user may write the file.
  virtual int may_write_at(int directory, const std::string& name) = 0;
  virtual int read_link_at(int directory, const std::string& name,
                           std::string& target) = 0;
  // The names a directory lists, "." and ".." among them.
  virtual int list_directory(int directory,
                             std::vector<std::string>& names) = 0;
  virtual int rename_at(int directory, const std::string& from,
                        const std::string& to, RenameMode mode) = 0;
  // A plain string, since a signal's handler calls it too.
  virtual int unlink_at(int directory, const char* name) = 0;

  // File systems.
  virtual int file_system_type(int fd, std::uint64_t& type) = 0;  // f_type
  virtual int space(int fd, SpaceFigures& figures) = 0;

  // Contents.
  virtual int lock(int fd) = 0;  // flock(LOCK_EX | LOCK_NB)
  // fallocate(FALLOC_FL_KEEP_SIZE, and FALLOC_FL_UNSHARE_RANGE where
  // `unshare`).
  virtual int reserve(int fd, std::uint64_t start, std::uint64_t length,
                      bool unshare) = 0;
  virtual int truncate(int fd, std::uint64_t length) = 0;
  virtual int read_at(int fd, char* buffer, std::size_t size, std::uint64_t at,
                      std::size_t& count) = 0;
  virtual int write_at(int fd, const char* bytes, std::size_t size,
                       std::uint64_t at, std::size_t& count) = 0;
  // A write at the file's position, which it moves on.
  virtual int write(int fd, const char* bytes, std::size_t size,
                    std::size_t& count) = 0;
  // lseek; ENXIO where no data or hole lies at or after `offset`.
  virtual int seek(int fd, std::uint64_t offset, SeekFrom from,
                   std::uint64_t& at) = 0;
  virtual int extents(int fd, std::uint64_t start, std::uint64_t length,
                      std::vector<Extent>& found) = 0;  // at most 32
  // sync_file_range(SYNC_FILE_RANGE_WRITE) over the whole file.
  virtual int start_writing_back(int fd) = 0;
  virtual int set_times(int fd, const timespec& accessed,
                        const timespec& modified) = 0;

  // What a file keeps besides its bytes.
  virtual int change_mode(int fd, mode_t mode) = 0;
  // (uid_t)-1 or (gid_t)-1 leaves that one as it is.
  virtual int change_owner(int fd, uid_t user, gid_t group) = 0;
  virtual int inode_flags(int fd, unsigned int& flags) = 0;
  virtual int set_inode_flags(int fd, unsigned int flags) = 0;
  virtual int extended_flags(int fd, ExtendedFlags& flags) = 0;
  virtual int set_extended_flags(int fd, const ExtendedFlags& flags) = 0;
  // The extended attributes' names, each ended by a zero byte.
  virtual int attribute_names(int fd, std::string& names) = 0;
  virtual int attribute(int fd, const std::string& name,
                        std::string& value) = 0;
  virtual int set_attribute(int fd, const std::string& name,
                            const std::string& value) = 0;
  virtual int remove_attribute(int fd, const std::string& name) = 0;

  // The process.
  virtual uid_t effective_user() = 0;
  virtual gid_t effective_group() = 0;
  virtual int groups(std::vector<gid_t>& groups) = 0;
  // A number from a file of /proc/sys.
  virtual int read_setting(const std::string& path, unsigned long& value) = 0;
  // sigprocmask: SIG_BLOCK `signals`, giving the mask before; SIG_SETMASK.
  virtual int block_signals(const sigset_t& signals, sigset_t& before) = 0;
  virtual int set_signal_mask(const sigset_t& mask) = 0;
  virtual int signal_action(int signal_number, const struct sigaction* action,
                            struct sigaction* previous) = 0;
  // Raises the signal in this process, from its handler too.
  virtual void raise(int signal_number) = 0;
  virtual void sleep(long nanoseconds) = 0;
  virtual std::uint64_t monotonic_ns() = 0;
  virtual std::uint64_t real_time_ns() = 0;
  virtual int process_id() = 0;
};

// The system's own calls, passed through.
SystemCalls& system_calls();

#endif  // ROMLINK_PLATFORM_POSIX_SYSTEM_CALLS_H_
