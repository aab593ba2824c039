#ifndef ROMLINK_TESTS_SIMULATED_SYSTEM_H_
#define ROMLINK_TESTS_SIMULATED_SYSTEM_H_

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/posix/system_calls.h"

// A POSIX system in memory, for tests of the output path that need a file
// system to behave as one on a real disk would (full, copying on write,
// folding case, refusing a call) or a call to fail at a chosen moment. It
// is deterministic: maps keep everything in order, and time moves only on
// a change or a sleep. Several simulated processes may share one world, on
// threads of their own, as long as only one of them is in a call at a time
// (the tests' scheduler sees to it through `before_call`): nothing here
// locks.

// The file systems the output path tells apart, each with the behaviour
// that sets it apart (SimFileSystem's knobs below, which a test may change).
enum class FileSystemKind {
  ext4,
  ext3,   // no fallocate
  xfs,    // shares extents between files, and can unshare them
  btrfs,  // copies every block it writes
  tmpfs,
  overlayfs,  // a type the tool does not know, so its space tells nothing
  fuse_case_insensitive,  // exFAT through FUSE
  nfs,
  smb,
  no_locks,  // flock fails ENOLCK, as on NFS without its lock daemon
};

// statfs's f_type for the kind, as Linux numbers them.
std::uint64_t file_system_type(FileSystemKind kind);

struct SimFileSystem {
  int id = 0;  // st_dev of its files
  FileSystemKind kind = FileSystemKind::ext4;
  std::uint64_t block_size = 4;
  std::uint64_t blocks = 0;
  std::uint64_t reserved_blocks = 0;  // of the free ones, for root only
  ino_t root = 0;

  // What it does, set from its kind.
  bool copy_on_write = false;
  bool reserves = true;       // fallocate
  bool unshares = false;      // FALLOC_FL_UNSHARE_RANGE
  bool no_replace = true;     // RENAME_NOREPLACE, or EINVAL
  bool exchanges = true;      // RENAME_EXCHANGE, or EINVAL
  bool lists_extents = true;  // FIEMAP, or EOPNOTSUPP
  bool inode_flags = true;    // FS_IOC_GETFLAGS and FS_IOC_FSGETXATTR
  bool attributes = true;     // xattrs, or ENOTSUP
  bool case_insensitive = false;
  // Whether a rename onto an entry of another spelling of the same name
  // gives the entry the new spelling, or leaves it the old one.
  bool rename_respells = true;
  // A rename onto a file open elsewhere fails EACCES, and the file goes
  // when it is last closed (SMB's delete-on-close).
  bool rename_over_open_file_deletes = false;
  // A reserve that runs out of space keeps the blocks it took, as some
  // file systems leave them; else it takes none.
  bool partial_reserve = false;
  int lock_conflict = EWOULDBLOCK;  // what flock answers when another holds
  int lock_error = 0;               // what every flock answers, where set
  int full_error = ENOSPC;          // EDQUOT for a user over quota
  // Blocks statfs counts as free that no write can have: btrfs's figure
  // is an estimate, and an overlay gives its upper layer's.
  std::uint64_t overstated_free_blocks = 0;
  // Inode flags every new file and directory has, and keeps: ext4's
  // extents flag, which FS_IOC_SETFLAGS may not clear (EOPNOTSUPP).
  unsigned int fixed_flags = 0;

  // In use: each physical block, with how many files' blocks it is.
  std::map<std::uint64_t, int> references;
  std::uint64_t next_block = 0;
};

enum class SimInodeType { regular, directory, symlink, fifo };

// One block of a file: where it is on the disk, and whether it was only
// reserved and never written (an unwritten extent, read as zeros).
struct SimBlock {
  std::uint64_t physical = 0;
  bool unwritten = false;
};

struct SimInode {
  // The inode flags that lock a file (FS_IMMUTABLE_FL, FS_APPEND_FL).
  static constexpr unsigned int kImmutable = 0x10;
  static constexpr unsigned int kAppendOnly = 0x20;

  ino_t number = 0;
  int file_system = 0;
  SimInodeType type = SimInodeType::regular;
  mode_t mode = 0;  // the 07777 bits
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t nlink = 0;
  std::string bytes;  // a symbolic link's target
  // By index in the file; a hole where absent.
  std::map<std::uint64_t, SimBlock> blocks;
  timespec accessed{}, modified{}, changed{};
  unsigned int flags = 0;  // the inode flags, Linux's FS_*_FL
  // The flags field keeps only the flags that are not inode flags too:
  // those (immutable, append-only, sync...) are kept in `flags` alone.
  ExtendedFlags extended;
  std::map<std::string, std::string> attributes;
  bool verity = false;

  // A directory's names, the directory above it, and the root of a file
  // system mounted on it.
  std::map<std::string, ino_t> entries;
  ino_t parent = 0;
  ino_t mounted = 0;

  int opens = 0;         // open file descriptions of it
  int lock_holder = 0;   // the description holding its flock, or 0
  int written_back = 0;  // start_writing_back calls
  bool delete_when_closed = false;
  ino_t vanish_from = 0;  // the directory whose name of it then goes
  std::string vanish_name;
};

// An open file description, shared by duplicated descriptors.
struct SimDescription {
  ino_t inode = 0;
  int flags = 0;  // open's
  std::uint64_t position = 0;
  int references = 0;  // descriptors, or 1 for one held from outside
};

struct SimUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// What a path names: the directory of its last name, the name, and the
// inode there (0 where there is none).
struct SimLookup {
  ino_t parent = 0;
  std::string name;
  ino_t inode = 0;
};

struct SimWorld {
  explicit SimWorld(FileSystemKind kind = FileSystemKind::ext4,
                    std::uint64_t blocks = 4096, std::uint64_t block_size = 4);

  // Setting up and looking, as root and with no checks: every path is
  // absolute, and one that does not resolve throws std::runtime_error.
  // The intermediate components' links are followed; the last one's not.
  ino_t make_directory(const std::string& path, mode_t mode = 0755,
                       uid_t uid = 0, gid_t gid = 0);
  ino_t make_file(const std::string& path, const std::string& bytes,
                  mode_t mode = 0644, uid_t uid = 0, gid_t gid = 0);
  ino_t make_symlink(const std::string& path, const std::string& target,
                     uid_t uid = 0, gid_t gid = 0);
  ino_t make_fifo(const std::string& path, mode_t mode = 0644, uid_t uid = 0,
                  gid_t gid = 0);
  void link(const std::string& existing, const std::string& path);
  // A new file system of `kind`, mounted on the directory at `path`.
  int mount(const std::string& path, FileSystemKind kind,
            std::uint64_t blocks = 4096, std::uint64_t block_size = 4);
  // The file at `to` becomes a copy of `from` sharing all its blocks, as a
  // reflink copy makes it.
  void share_blocks(const std::string& from, const std::string& to);
  // An flock taken by a description no process holds, as the `flock`
  // command around another program takes it; its number, to release it.
  int lock_from_outside(const std::string& path);
  void release_from_outside(int description);
  void set_free_blocks(int file_system, std::uint64_t free);

  // A test sets a file's flags, attributes and the rest here.
  SimInode& inode_at(const std::string& path);
  bool exists(const std::string& path);
  std::string bytes_at(const std::string& path);
  std::vector<std::string> names_in(const std::string& path);  // no . or ..
  std::size_t open_descriptions() const { return descriptions.size(); }
  std::uint64_t free_blocks(int file_system) const;
  SimFileSystem& file_system_of(const SimInode& inode) {
    return file_systems.at(inode.file_system);
  }

  // The processes' shared workings.
  timespec tick();  // the clock moved on by a change, as a file time
  void changed(SimInode& inode) { inode.changed = tick(); }
  void modified(SimInode& inode) { inode.modified = inode.changed = tick(); }
  int resolve(const SimUser& who, ino_t start, const std::string& path,
              bool follow, SimLookup& found);
  // A directory's entry for `name`, by its file system's idea of a match.
  std::map<std::string, ino_t>::iterator find_entry(SimInode& directory,
                                                    const std::string& name);
  ino_t add_inode(int file_system, SimInodeType type, mode_t mode, uid_t uid,
                  gid_t gid);
  void add_entry(SimInode& directory, const std::string& name, ino_t number);
  void remove_entry(SimInode& directory,
                    std::map<std::string, ino_t>::iterator entry);
  void forget_if_unused(ino_t number);
  int open_description(ino_t inode, int flags);
  void close_description(int id);
  // Writes as `user`, taking blocks as the file system does; where they
  // run out, what lies before the block that found none is written.
  int write_bytes(SimInode& inode, std::uint64_t at, const char* bytes,
                  std::size_t size, uid_t user);
  void set_size(SimInode& inode, std::uint64_t length);
  void drop_privileges(SimInode& inode);
  // The blocks `user` may still take on the inode's file system.
  std::uint64_t block_allowance(const SimInode& inode, uid_t user) const;
  // A block's references are its file system's alone, so these need no
  // world.
  static std::uint64_t allocate(SimFileSystem& fs);
  static void release(SimFileSystem& fs, std::uint64_t physical);
  bool shared(const SimInode& inode, const SimBlock& block) const {
    return file_systems.at(inode.file_system).references.at(block.physical) > 1;
  }

  // A portable system (not Linux) lacks statx, renameat2, fallocate,
  // FIEMAP, sync_file_range, the inode flags, xattrs and /proc: each of
  // those calls fails ENOSYS.
  bool linux_calls = true;
  std::int64_t clock_ns = 0;  // the monotonic clock
  std::int64_t real_time_offset_ns = 1'700'000'000'000'000'000;  // to it
  std::map<int, SimFileSystem> file_systems;
  std::map<ino_t, SimInode> inodes;
  std::map<int, SimDescription> descriptions;
  ino_t root = 0;
  ino_t next_inode = 2;
  int next_description = 1;
  int next_process_id = 100;
};

// Every call of SystemCalls, to name one to the hooks.
#define ROMLINK_SIM_CALLS(X)                                                 \
  X(open_at), X(close), X(duplicate), X(stat), X(stat_at), X(attributes_at), \
      X(may_write_at), X(read_link_at), X(list_directory), X(rename_at),     \
      X(unlink_at), X(file_system_type), X(space), X(lock), X(reserve),      \
      X(truncate), X(read_at), X(write_at), X(write), X(seek), X(extents),   \
      X(start_writing_back), X(set_times), X(change_mode), X(change_owner),  \
      X(inode_flags), X(set_inode_flags), X(extended_flags),                 \
      X(set_extended_flags), X(attribute_names), X(attribute),               \
      X(set_attribute), X(remove_attribute), X(effective_user),              \
      X(effective_group), X(groups), X(read_setting), X(block_signals),      \
      X(set_signal_mask), X(signal_action), X(raise), X(sleep),              \
      X(monotonic_ns), X(real_time_ns), X(process_id)

#define ROMLINK_SIM_CALL_KIND(call) call
enum class SimCallKind { ROMLINK_SIM_CALLS(ROMLINK_SIM_CALL_KIND) };
#undef ROMLINK_SIM_CALL_KIND

const char* call_name(SimCallKind kind);

struct SimCall {
  SimCallKind kind = SimCallKind::open_at;
  std::string name = {};   // the name or path asked about, if any
  std::string other = {};  // a rename's new name
  int fd = -1;             // the descriptor it is made on, if any
};

// Thrown on a process's own thread when it ends by a signal, to unwind
// what it was doing, as the process would have vanished there.
struct SimProcessEnded {
  int signal = 0;
};

struct SimOpenFile {
  int error = 0;
  SimDescription* description = nullptr;
  SimInode* inode = nullptr;
};

// One process of the world, which must outlive it.
class SimProcess : public SystemCalls {
 public:
  explicit SimProcess(SimWorld& world, uid_t user = 0, gid_t group = 0,
                      std::vector<gid_t> groups = {});
  ~SimProcess() override { end(); }

  // Called before every call, on the caller's thread.
  std::function<void(const SimCall&)> before_call;
  // Called next: an error number fails the call with no effect (except
  // close, which, as on Linux, frees the descriptor all the same).
  // Calls that cannot fail (effective_user, sleep, the clocks,
  // process_id) do not ask it.
  std::function<int(const SimCall&)> fault;
  // Run for a signal caught by a handler, with the handler's mask in
  // force, in place of the handler. Where the tool's handler ends the
  // process, this does too: by raise() once the default action is back
  // (the process then ends as this returns), or, for _exit, by end() and
  // a throw of SimProcessEnded.
  std::function<void(int)> on_handler;
  mode_t umask = 022;
  // Whether a signal's default action throws SimProcessEnded. Where not,
  // the process only ends: every later call fails with no effect, so the
  // code that goes on is as good as gone, and may be in a destructor,
  // which must not throw (a signal held while a file is made, say, that
  // arrives as the destructor lets it through).
  bool unwinds_on_end = true;
  ino_t working_directory;

  // The process exits: every descriptor is closed, and every later call
  // fails EIO with no effect and no hook, so that the code unwound by
  // SimProcessEnded changes nothing on its way out.
  void end();
  bool ended() const { return ended_; }
  // The signal that ended the process, or 0.
  int ended_by_signal() const { return ended_by_signal_; }
  // A signal arrives, on the process's own thread (call it from
  // before_call): held while blocked, or else handled at once, as its
  // action says. Its default action ends the process and throws
  // SimProcessEnded.
  void deliver_signal(int signal_number);
  const SimUser& credentials() const { return credentials_; }
  const std::map<int, int>& descriptors() const { return descriptors_; }

  int open_at(int directory, const std::string& name, int flags, mode_t mode,
              int& fd) override;
  int close(int fd) override;
  int duplicate(int fd, int& copy) override;
  int stat(int fd, struct stat& info) override;
  int stat_at(int directory, const std::string& name, bool follow,
              struct stat& info) override;
  int attributes_at(int directory, const std::string& name,
                    FileAttributes& attributes) override;
  int may_write_at(int directory, const std::string& name) override;
  int read_link_at(int directory, const std::string& name,
                   std::string& target) override;
  int list_directory(int directory, std::vector<std::string>& names) override;
  int rename_at(int directory, const std::string& from, const std::string& to,
                RenameMode mode) override;
  int unlink_at(int directory, const char* name) override;
  int file_system_type(int fd, std::uint64_t& type) override;
  int space(int fd, SpaceFigures& figures) override;
  int lock(int fd) override;
  int reserve(int fd, std::uint64_t start, std::uint64_t length,
              bool unshare) override;
  int truncate(int fd, std::uint64_t length) override;
  int read_at(int fd, char* buffer, std::size_t size, std::uint64_t at,
              std::size_t& count) override;
  int write_at(int fd, const char* bytes, std::size_t size, std::uint64_t at,
               std::size_t& count) override;
  int write(int fd, const char* bytes, std::size_t size,
            std::size_t& count) override;
  int seek(int fd, std::uint64_t offset, SeekFrom from,
           std::uint64_t& at) override;
  int extents(int fd, std::uint64_t start, std::uint64_t length,
              std::vector<Extent>& found) override;
  int start_writing_back(int fd) override;
  int set_times(int fd, const timespec& accessed,
                const timespec& modified) override;
  int change_mode(int fd, mode_t mode) override;
  int change_owner(int fd, uid_t user, gid_t group) override;
  int inode_flags(int fd, unsigned int& flags) override;
  int set_inode_flags(int fd, unsigned int flags) override;
  int extended_flags(int fd, ExtendedFlags& flags) override;
  int set_extended_flags(int fd, const ExtendedFlags& flags) override;
  int attribute_names(int fd, std::string& names) override;
  int attribute(int fd, const std::string& name, std::string& value) override;
  int set_attribute(int fd, const std::string& name,
                    const std::string& value) override;
  int remove_attribute(int fd, const std::string& name) override;
  uid_t effective_user() override;
  gid_t effective_group() override;
  int groups(std::vector<gid_t>& groups) override;
  int read_setting(const std::string& path, unsigned long& value) override;
  int block_signals(const sigset_t& signals, sigset_t& before) override;
  int set_signal_mask(const sigset_t& mask) override;
  int signal_action(int signal_number, const struct sigaction* action,
                    struct sigaction* previous) override;
  void raise(int signal_number) override;
  void sleep(long nanoseconds) override;
  std::uint64_t monotonic_ns() override;
  std::uint64_t real_time_ns() override;
  int process_id() override;

 private:
  // The hooks, then the fault's error, ENOSYS for a Linux call on a
  // portable system, or EIO once ended.
  int enter(const SimCall& call, bool linux_only = false) const;
  // Only the scheduling hook, for the calls that cannot fail.
  void announce(SimCallKind kind) const;
  // enter(), then the descriptor's open file, or EBADF.
  SimOpenFile enter_file(SimCallKind kind, int fd, bool linux_only = false,
                         const std::string& name = {});
  int start_of(int directory, ino_t& start);
  int look_up(int directory, const std::string& name, bool follow,
              SimLookup& found);
  int lowest_free_descriptor() const;
  bool owns(const SimInode& inode) const;
  int may_add(const SimInode& directory) const;
  int may_remove(const SimInode& directory, const SimInode& victim) const;
  // open_at's two cases, making the file or opening the one already
  // there; may_open holds the second's checks of leave and locks.
  int create_at(SimLookup& found, mode_t mode);
  int open_existing(SimInode& inode, const std::string& name, int flags);
  int may_open(const SimInode& inode, const std::string& name, int flags) const;
  // Every reason rename_at has to refuse once it knows both names' files,
  // in the order the kernel checks them.
  int may_rename(const SimInode& from_directory, const SimInode& moved,
                 const SimInode& to_directory, const SimInode* replaced,
                 RenameMode mode) const;
  int write_to(const SimDescription& description, SimInode& inode,
               std::uint64_t at, const char* bytes, std::size_t size);
  int may_set_attribute(const SimInode& inode, const std::string& name);
  void deliver_pending();

  SimWorld& world_;
  SimUser credentials_;
  std::map<int, int> descriptors_;  // fd -> description
  sigset_t mask_;
  sigset_t pending_;
  std::map<int, struct sigaction> actions_;
  int process_id_;
  bool ended_ = false;
  int ended_by_signal_ = 0;
};

#endif  // ROMLINK_TESTS_SIMULATED_SYSTEM_H_
