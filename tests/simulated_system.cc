/*
 * Plays a small Unix system in memory, with file systems, users, descriptors and signals, behind
 * calls that return 0 or an errno value. SimWorld holds what processes share: inodes and open
 * descriptions, found by number, and for each file system a reference count per block in use. A
 * SimProcess call that can fail first passes enter or enter_file, which run the hooks and find the
 * descriptor, and then checks permission before it changes the world. An inode lives while a name
 * or an open description holds it; forget_if_unused erases it after that and gives back its
 * blocks.
 */
#include "simulated_system.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fcntl.h>

namespace {

// Linux's limit of symbolic links followed in one path (ELOOP beyond).
constexpr int kMaxLinks = 40;
// These are the values of one class's three bits in a mode, so permitted can shift the owner's or
// the group's bits down and compare them directly.
constexpr int kRead = 4;
constexpr int kWrite = 2;
constexpr int kSearch = 1;
// The answer of read_setting for both the user and the group setting.
constexpr std::uint64_t kOverflowId = 65534;
constexpr unsigned int kExtentsFlag = 0x80000;  // FS_EXTENT_FL

// The flags that FS_IOC_GETFLAGS and FS_IOC_FSGETXATTR both show, each
// as {inode flag, extended flag}: setting one sets the other.
constexpr std::pair<unsigned int, std::uint32_t> kBothFlags[] = {
    {0x8, 0x20},  // sync
    {SimInode::kImmutable, 0x8},
    {SimInode::kAppendOnly, 0x10},
    {0x40, 0x80},          // nodump
    {0x80, 0x40},          // noatime
    {0x02000000, 0x8000},  // dax
    {0x20000000, 0x200},   // project inherit
};

// Each case states only where its kind departs from the defaults of SimFileSystem, so a new
// feature's default holds for every kind not named for it. The root is left for the caller to set,
// since making that directory needs the file system to be in the world's map already.
SimFileSystem make_file_system(int id, FileSystemKind kind,
                               std::uint64_t blocks, std::uint64_t block_size) {
  SimFileSystem fs;
  fs.id = id;
  fs.kind = kind;
  fs.blocks = blocks;
  fs.block_size = block_size;
  switch (kind) {
    case FileSystemKind::ext4:
      // add_inode gives this to each new file and directory, and set_inode_flags then answers
      // EOPNOTSUPP to a value that leaves it out.
      fs.fixed_flags = kExtentsFlag;
      break;
    case FileSystemKind::tmpfs:
      // With these two off, extents answers EOPNOTSUPP and the calls that read or set flags answer
      // ENOTTY.
      fs.lists_extents = false;
      fs.inode_flags = false;
      break;
    case FileSystemKind::ext3:
      // Files of block maps, not extents: fallocate is EOPNOTSUPP.
      fs.reserves = false;
      break;
    case FileSystemKind::xfs:
      // Lets reserve take `unshare`, which gives a block shared with another file a replacement of
      // its own; without this it answers EOPNOTSUPP.
      fs.unshares = true;
      break;
    case FileSystemKind::btrfs:
      // Makes write_bytes take a new block for one already written, so even overwriting a file in
      // place can run out of room.
      fs.copy_on_write = true;
      break;
    case FileSystemKind::overlayfs:
      fs.reserves = false;
      fs.exchanges = false;
      fs.inode_flags = false;
      break;
    case FileSystemKind::fuse_case_insensitive:
      // exFAT through libfuse 2, which has no rename with flags: the
      // kernel answers EINVAL for both.
      fs.case_insensitive = true;
      fs.reserves = false;
      fs.no_replace = false;
      fs.exchanges = false;
      fs.lists_extents = false;
      fs.inode_flags = false;
      fs.attributes = false;
      break;
    case FileSystemKind::nfs:
    case FileSystemKind::no_locks:
      // The two kinds differ only in lock, which under no_locks fails on a regular file whether or
      // not another description holds it.
      fs.reserves = false;
      fs.no_replace = false;
      fs.exchanges = false;
      fs.lists_extents = false;
      fs.inode_flags = false;
      // NFS without its lock daemon.
      if (kind == FileSystemKind::no_locks) fs.lock_error = ENOLCK;
      break;
    case FileSystemKind::smb:
      // The client takes flock as a byte-range lock, which the server
      // refuses with STATUS_LOCK_NOT_GRANTED, read as EACCES.
      fs.lock_conflict = EACCES;
      // rename_at then refuses to replace an open file, yet marks it, so that its name disappears
      // at the last close.
      fs.rename_over_open_file_deletes = true;
      fs.reserves = false;
      fs.exchanges = false;
      fs.lists_extents = false;
      fs.inode_flags = false;
      fs.attributes = false;
      break;
  }
  return fs;
}

// The path's names, the last first, with empty ones left out.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) names.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  // With the last name first, resolve takes the next one off the end and can put a link's names
  // there without moving the rest: "/a//b/" gives {"b", "a"}.
  std::reverse(names.begin(), names.end());
  return names;
}

// Folds the letters A to Z only, whatever the locale; all other bytes must be equal. The sizes are
// compared first because std::equal reads `b` for as long as `a` lasts.
bool same_folded(const std::string& a, const std::string& b) {
  auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

// The main group and the further ones count alike.
bool in_group(const SimUser& who, gid_t gid) {
  return who.gid == gid || std::find(who.groups.begin(), who.groups.end(),
                                     gid) != who.groups.end();
}

// Root may read and write anything, and run anything some bit lets run.
bool permitted(const SimUser& who, const SimInode& inode, int want) {
  // Modes bind root in one case only, kSearch on something that is not a directory: mode 0644
  // refuses it and 0100 allows it, while a directory of mode 0 can still be searched.
  if (who.uid == 0) {
    return inode.type == SimInodeType::directory || (want & kSearch) == 0 ||
           (inode.mode & 0111) != 0;
  }
  // One class alone decides, and the first that fits wins. With mode 0077 the owner is refused
  // everything, since 0077 >> 6 is 0, though anyone else may do it all.
  mode_t bits = inode.mode;
  if (who.uid == inode.uid) {
    bits >>= 6;
  } else if (in_group(who, inode.gid)) {
    bits >>= 3;
  }
  // The shift leaves the bits of the higher classes in place and the mask drops them: 0640 >> 3 is
  // 064, which holds kRead (4) but not kWrite (2).
  return (static_cast<int>(bits) & want) == want;
}

// Callers use this to refuse a change of size, mode, owner, times or attributes, or the loss of a
// name, and refuse it to root as well. Writing is checked apart, since an append-only file may
// still be appended to.
bool locked(const SimInode& inode) {
  return (inode.flags & (SimInode::kImmutable | SimInode::kAppendOnly)) != 0;
}

// True of "/" and of the top directory of a mounted file system, but not of the directory it is
// mounted on, which belongs to the file system around it.
bool is_file_system_root(SimWorld& world, const SimInode& inode) {
  return world.file_system_of(inode).root == inode.number;
}

// Where the platform has no O_PATH, no descriptor counts as path-only, and the callers need no
// conditionals of their own.
bool path_only(int flags) {
#ifdef O_PATH
  return (flags & O_PATH) != 0;
#else
  (void)flags;
  return false;
#endif
}

// The access mode is a field to be compared whole, not a set of bits: O_RDONLY is 0 on Linux and
// cannot be tested with &. An O_PATH descriptor may show O_RDONLY in that field, so it is ruled
// out first.
bool readable(const SimDescription& description) {
  return !path_only(description.flags) &&
         (description.flags & O_ACCMODE) != O_WRONLY;
}

bool writable(const SimDescription& description) {
  return !path_only(description.flags) &&
         (description.flags & O_ACCMODE) != O_RDONLY;
}

// The file type as st_mode carries it, above the twelve permission bits to which add_inode and
// change_mode cut the inode's own mode.
mode_t type_bits(SimInodeType type) {
  switch (type) {
    case SimInodeType::regular:
      return S_IFREG;
    case SimInodeType::directory:
      return S_IFDIR;
    case SimInodeType::symlink:
      return S_IFLNK;
    case SimInodeType::fifo:
      return S_IFIFO;
  }
  return 0;
}

void describe(SimWorld& world, const SimInode& inode, struct stat& info) {
  const SimFileSystem& fs = world.file_system_of(inode);
  // Fields that are not set below then read as zero instead of as whatever the caller's struct
  // held.
  info = {};
  info.st_dev = static_cast<dev_t>(fs.id);
  info.st_ino = inode.number;
  info.st_mode = type_bits(inode.type) | inode.mode;
  info.st_nlink = inode.nlink;
  info.st_uid = inode.uid;
  info.st_gid = inode.gid;
  // A directory keeps no bytes here, so it shows one block as its size. A symbolic link shows the
  // length of its target, which is what its bytes hold.
  info.st_size = static_cast<off_t>(inode.type == SimInodeType::directory
                                        ? fs.block_size
                                        : inode.bytes.size());
  // In 512-byte units, each block at least one, so that a block more shows
  // in it as it does with a real disk's blocks, which are never smaller.
  info.st_blocks = static_cast<blkcnt_t>(
      inode.blocks.size() * std::max<std::uint64_t>(fs.block_size / 512, 1));
  info.st_blksize = static_cast<blksize_t>(fs.block_size);
#if ROMLINK_HAVE_ST_TIM
  info.st_atim = inode.accessed;
  info.st_mtim = inode.modified;
  info.st_ctim = inode.changed;
#elif ROMLINK_HAVE_ST_TIMESPEC
  info.st_atimespec = inode.accessed;
  info.st_mtimespec = inode.modified;
  info.st_ctimespec = inode.changed;
#else
  info.st_atime = inode.accessed.tv_sec;
  info.st_mtime = inode.modified.tv_sec;
  info.st_ctime = inode.changed.tv_sec;
#endif
}

// Read as a hole by SEEK_DATA, as ext4 and XFS read unwritten extents.
bool holds_data(const SimInode& inode, std::uint64_t index) {
  // The index counts blocks from the start of the file and is not the physical number. A block
  // that is missing and one that is only reserved give the same answer.
  auto block = inode.blocks.find(index);
  return block != inode.blocks.end() && !block->second.unwritten;
}

// resolve also gives the name "." for a path that ends at a directory itself, such as "/", so
// rename_at refuses those with the same test.
bool is_dot(const std::string& name) { return name == "." || name == ".."; }

// The signals whose default action is to do nothing.
bool ignored_by_default(int signal_number) {
  return signal_number == SIGCHLD || signal_number == SIGURG ||
         signal_number == SIGWINCH || signal_number == SIGCONT;
}

}  // namespace

// ext3 and ext4 give one number between them, as do the two NFS kinds, so a caller cannot tell
// them apart by it.
std::uint64_t file_system_type(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::ext4:
    case FileSystemKind::ext3:
      return 0xEF53;
    case FileSystemKind::xfs:
      return 0x58465342;
    case FileSystemKind::btrfs:
      return 0x9123683E;
    case FileSystemKind::tmpfs:
      return 0x01021994;
    case FileSystemKind::overlayfs:
      return 0x794C7630;
    case FileSystemKind::fuse_case_insensitive:
      return 0x65735546;
    case FileSystemKind::nfs:
    case FileSystemKind::no_locks:
      return 0x6969;
    case FileSystemKind::smb:
      return 0xFE534D42;
  }
  return 0;
}

// The strings are made from the ROMLINK_SIM_CALLS list and indexed by the enumerator's value, so
// the enumeration has to start at 0 and keep the order of that list.
const char* call_name(SimCallKind kind) {
#define ROMLINK_SIM_CALL_NAME(call) #call
  static const char* const names[] = {ROMLINK_SIM_CALLS(ROMLINK_SIM_CALL_NAME)};
#undef ROMLINK_SIM_CALL_NAME
  return names[static_cast<std::size_t>(kind)];
}

// The world.

SimWorld::SimWorld(FileSystemKind kind, std::uint64_t blocks,
                   std::uint64_t block_size) {
  // The file system has to be in the map before its root directory is made, because add_inode
  // looks up the fixed flags there.
  file_systems.emplace(1, make_file_system(1, kind, blocks, block_size));
  root = add_inode(1, SimInodeType::directory, 0755, 0, 0);
  SimInode& top = inodes.at(root);
  // No entry names the root, so add_entry never counts its links and they are set by hand. Being
  // its own parent makes ".." at the top stay there.
  top.nlink = 2;
  top.parent = root;
  file_systems.at(1).root = root;
}

// A whole second a change, so that file times differ also where a build
// reads them to the second only (no st_ctim).
timespec SimWorld::tick() {
  // Every call moves the shared clock on, which monotonic_ns shows too, so this is for stamping a
  // change and not for reading the time.
  clock_ns += 1'000'000'000;
  std::int64_t now = real_time_offset_ns + clock_ns;
  timespec time{};
  // With an offset of half a second and the clock at three seconds, `now` is 3,500,000,000 and
  // gives 3 s and 500,000,000 ns.
  time.tv_sec = static_cast<time_t>(now / 1'000'000'000);
  time.tv_nsec = static_cast<long>(now % 1'000'000'000);
  return time;
}

namespace {

// What `name` stands for in the directory, or 0 where nothing does. A
// directory with a file system mounted on it is that one's root.
ino_t named_in(SimWorld& world, SimInode& directory, const std::string& name) {
  ino_t next = 0;
  if (name == ".") {
    next = directory.number;
  } else if (name == "..") {
    // "." and ".." are not kept as entries; ".." is answered from the parent number, which
    // add_entry and the renames therefore have to keep right.
    next = directory.parent;
  } else if (auto entry = world.find_entry(directory, name);
             entry != directory.entries.end()) {
    next = entry->second;
  }
  if (next != 0 && world.inodes.at(next).mounted != 0) {
    next = world.inodes.at(next).mounted;
  }
  return next;
}

}  // namespace

// Walks the names one by one, putting a link's own names in its place. A result of 0 does not mean
// that the file exists: a missing last name gives inode 0 together with its directory, which is
// what creating and renaming need, while a missing name before it is ENOENT. `follow` matters only
// for a link at the last name; links before it are followed in any case.
int SimWorld::resolve(const SimUser& who, ino_t start, const std::string& path,
                      bool follow, SimLookup& found) {
  if (path.empty()) return ENOENT;
  std::vector<std::string> rest = components(path);
  ino_t directory = path[0] == '/' ? root : start;
  int links = 0;
  while (!rest.empty()) {
    SimInode& here = inodes.at(directory);
    if (here.type != SimInodeType::directory) return ENOTDIR;
    // Asked before the name is looked up, so a directory that may not be searched does not give
    // away whether the name is in it.
    if (!permitted(who, here, kSearch)) return EACCES;
    std::string name = std::move(rest.back());
    rest.pop_back();
    ino_t next = named_in(*this, here, name);
    bool is_link = next != 0 && inodes.at(next).type == SimInodeType::symlink;
    // The last name may have come out of a link. Where "a" points to a missing "b", following "a"
    // ends here with the name "b" and the directory it would be in, so an open that creates makes
    // "b".
    if (rest.empty() && (!is_link || !follow)) {
      found = {directory, name, next};
      return 0;
    }
    if (next == 0) return ENOENT;
    if (!is_link) {
      directory = next;
      continue;
    }
    // Counted over the whole path, which is also what ends a loop: a link to itself is followed 40
    // times and refused at the 41st.
    if (++links > kMaxLinks) return ELOOP;
    const std::string& target = inodes.at(next).bytes;
    if (target.empty()) return ENOENT;
    std::vector<std::string> more = components(target);
    // The target's names go on the end, so they are walked before what was left of the path: in
    // "l/z", where "l" points to "x/y", the rest goes from {z} to {z, y, x}.
    rest.insert(rest.end(), more.begin(), more.end());
    // A relative target goes on from the directory that holds the link, which `directory` still
    // is.
    if (target[0] == '/') directory = root;
  }
  // The path, or a link's target, was "/" or ".": the directory itself.
  found = {inodes.at(directory).parent, ".", directory};
  return 0;
}

// An exact match wins, and only a file system that folds case is then searched further, so that
// "README" can find "Readme". The entry keeps the spelling it was stored with: use its key, not
// the name asked for, where the spelling matters.
std::map<std::string, ino_t>::iterator SimWorld::find_entry(
    SimInode& directory, const std::string& name) {
  auto exact = directory.entries.find(name);
  if (exact != directory.entries.end() ||
      !file_system_of(directory).case_insensitive) {
    return exact;
  }
  return std::find_if(
      directory.entries.begin(), directory.entries.end(),
      [&](const auto& entry) { return same_folded(entry.first, name); });
}

// Makes the inode alone; the caller has to name it with add_entry or, for a root, set its links by
// hand. Numbers only go up, so one remembered after its inode was erased finds nothing rather than
// another file.
ino_t SimWorld::add_inode(int file_system, SimInodeType type, mode_t mode,
                          uid_t uid, gid_t gid) {
  SimInode& inode = inodes[next_inode];
  inode.number = next_inode++;
  inode.file_system = file_system;
  inode.type = type;
  inode.mode = mode & 07777;
  inode.uid = uid;
  inode.gid = gid;
  inode.accessed = inode.modified = inode.changed = tick();
  // Symbolic links and FIFOs are left without the file system's fixed flags.
  if (type == SimInodeType::regular || type == SimInodeType::directory) {
    inode.flags = file_system_of(inode).fixed_flags;
  }
  return inode.number;
}

// A directory's link count is two, for its name and its ".", and one
// more for each directory in it, for their "..".
void SimWorld::add_entry(SimInode& directory, const std::string& name,
                         ino_t number) {
  // The name has to be free: an entry already there would be overwritten without its file losing
  // the link. move_entry removes the replaced entry first for this reason.
  SimInode& inode = inodes.at(number);
  directory.entries[name] = number;
  ++inode.nlink;
  if (inode.type == SimInodeType::directory) {
    ++inode.nlink;
    ++directory.nlink;
    inode.parent = directory.number;
  }
  changed(inode);
  modified(directory);
}

// Takes back what add_entry counted, and leaves the inode in the map even with no link left, since
// it may be open or about to get another name. A caller that is done with the file follows with
// forget_if_unused.
void SimWorld::remove_entry(SimInode& directory,
                            std::map<std::string, ino_t>::iterator entry) {
  // Fetched before the erase, after which the iterator can no longer be read.
  SimInode& inode = inodes.at(entry->second);
  directory.entries.erase(entry);
  --inode.nlink;
  if (inode.type == SimInodeType::directory) {
    --inode.nlink;
    --directory.nlink;
  }
  changed(inode);
  modified(directory);
}

// Does nothing for a number that is already gone. Otherwise it ends the life of the inode, so no
// caller may use a reference to it afterwards.
void SimWorld::forget_if_unused(ino_t number) {
  auto found = inodes.find(number);
  if (found == inodes.end() || found->second.nlink > 0 ||
      found->second.opens > 0) {
    return;
  }
  SimFileSystem& fs = file_system_of(found->second);
  // Each block gives up one reference only, as another file may share it; it becomes free when the
  // last one goes.
  for (const auto& [index, block] : found->second.blocks) {
    release(fs, block.physical);
  }
  inodes.erase(found);
}

// The description starts at position 0 with one reference, the caller's. `opens` counts
// descriptions and not descriptors, since duplicate raises the reference count instead.
int SimWorld::open_description(ino_t inode, int flags) {
  int id = next_description++;
  descriptions[id] = {inode, flags, 0, 1};
  ++inodes.at(inode).opens;
  return id;
}

void SimWorld::close_description(int id) {
  SimDescription& description = descriptions.at(id);
  // A descriptor made by duplicate still uses the description, so its position and its lock stay.
  if (--description.references > 0) return;
  // Copied out because the erase below destroys the description.
  ino_t number = description.inode;
  descriptions.erase(id);
  SimInode& inode = inodes.at(number);
  // The lock belongs to the description, as with flock, and goes with its last descriptor.
  if (inode.lock_holder == id) inode.lock_holder = 0;
  // The name that rename_at marked goes now, but only if it still stands for this file: it may
  // have been removed or given to another since, and its directory may be gone too.
  if (--inode.opens == 0 && inode.delete_when_closed) {
    auto directory = inodes.find(inode.vanish_from);
    if (directory != inodes.end()) {
      auto entry = directory->second.entries.find(inode.vanish_name);
      if (entry != directory->second.entries.end() && entry->second == number) {
        remove_entry(directory->second, entry);
      }
    }
  }
  forget_if_unused(number);
}

// Takes blocks until the range is covered or the allowance is used up, then stores the bytes that
// blocks were found for. Writing 10,000 bytes at 0 with two free blocks of 4096 stores 8192 of
// them and returns the file system's full_error, so an error does not mean that nothing was
// written.
int SimWorld::write_bytes(SimInode& inode, std::uint64_t at, const char* bytes,
                          std::size_t size, uid_t user) {
  // A write of nothing takes no block and leaves the times and the set-ID bits alone.
  if (size == 0) return 0;
  SimFileSystem& fs = file_system_of(inode);
  const std::uint64_t end = at + size;
  std::uint64_t allowance = block_allowance(inode, user);
  std::vector<std::uint64_t> superseded;
  std::uint64_t written_to = at;
  int error = 0;
  for (std::uint64_t index = at / fs.block_size; index * fs.block_size < end;
       ++index) {
    auto block = inode.blocks.find(index);
    // A hole takes a block; so does a shared block, and, where the file
    // system copies on write, every block, except one reserved and never
    // written, which is written where it lies (btrfs's preallocation).
    bool fresh = block == inode.blocks.end() ||
                 (!block->second.unwritten &&
                  (fs.copy_on_write || shared(inode, block->second)));
    if (!fresh) {
      // Uses the room that reserve took, so this block costs no allowance, and turns what seek saw
      // as a hole into data.
      block->second.unwritten = false;
    } else if (allowance == 0) {
      error = fs.full_error;
      break;
    } else {
      --allowance;
      if (block != inode.blocks.end()) {
        superseded.push_back(block->second.physical);
      }
      // Nothing is copied from the old block, because the content lives in inode.bytes; blocks
      // only keep account of room, sharing and holes.
      inode.blocks[index] = {allocate(fs), false};
    }
    written_to = std::min(end, (index + 1) * fs.block_size);
  }
  // The copied blocks are freed only once the write is done, so that an
  // overwrite needs as many free blocks as it writes.
  for (std::uint64_t physical : superseded) release(fs, physical);
  if (written_to > at) {
    std::size_t count = static_cast<std::size_t>(written_to - at);
    std::size_t offset = static_cast<std::size_t>(at);
    // Growing fills any gap between the old end and `at` with zero bytes, as a hole reads, though
    // no block is taken for it.
    if (inode.bytes.size() < offset + count) inode.bytes.resize(offset + count);
    inode.bytes.replace(offset, count, bytes, count);
    modified(inode);
    // A write by root leaves the set-ID bits as they are.
    if (user != 0) drop_privileges(inode);
  }
  return error;
}

void SimWorld::set_size(SimInode& inode, std::uint64_t length) {
  // A truncate to the size or below frees every block past the new end,
  // those reserved beyond the old one too; growing leaves a hole.
  if (length <= inode.bytes.size()) {
    SimFileSystem& fs = file_system_of(inode);
    // Rounds up, so that a block partly in use stays: a length of 5000 with blocks of 4096 gives
    // (5000 + 4095) / 4096 = 2 and keeps blocks 0 and 1, while a length of 0 keeps none.
    std::uint64_t kept = (length + fs.block_size - 1) / fs.block_size;
    for (auto block = inode.blocks.lower_bound(kept);
         block != inode.blocks.end(); block = inode.blocks.erase(block)) {
      release(fs, block->second.physical);
    }
  }
  inode.bytes.resize(static_cast<std::size_t>(length));
  modified(inode);
}

// What Linux does to a regular file written, truncated or given to
// another owner: it loses set-user-ID, and set-group-ID where the group
// may run it (without that, the bit asks for mandatory locking).
void SimWorld::drop_privileges(SimInode& inode) {
  // For example 06755 becomes 0755, while 02644 stays as it is because its group has no run bit.
  // The change time moves only if a bit was lost.
  if (inode.type != SimInodeType::regular) return;
  mode_t before = inode.mode;
  inode.mode &= static_cast<mode_t>(~S_ISUID);
  if (inode.mode & S_IXGRP) inode.mode &= static_cast<mode_t>(~S_ISGID);
  if (inode.mode != before) changed(inode);
}

// Root may take the blocks kept back for it, as on ext4.
std::uint64_t SimWorld::block_allowance(const SimInode& inode,
                                        uid_t user) const {
  const SimFileSystem& fs = file_systems.at(inode.file_system);
  std::uint64_t free = free_blocks(fs.id);
  if (user == 0) return free;
  // The comparison keeps the unsigned difference from wrapping: 10 free blocks with 3 kept back
  // leave 7, and 2 free blocks leave 0.
  return free > fs.reserved_blocks ? free - fs.reserved_blocks : 0;
}

// Checks no limit, so callers have to count down block_allowance themselves. The number is an
// identity and not a place: it only goes up, is not used again, and may pass the file system's
// block count.
std::uint64_t SimWorld::allocate(SimFileSystem& fs) {
  fs.references[fs.next_block] = 1;
  return fs.next_block++;
}

// Call this once for each reference and no more, since the block is looked up without a check.
// Erasing the entry at zero is what frees the block, as free_blocks counts the entries.
void SimWorld::release(SimFileSystem& fs, std::uint64_t physical) {
  auto block = fs.references.find(physical);
  if (--block->second == 0) fs.references.erase(block);
}

// A block shared by several files is one entry and so counts once. If `blocks` was set below what
// is in use, the answer is 0 instead of a wrapped number.
std::uint64_t SimWorld::free_blocks(int file_system) const {
  const SimFileSystem& fs = file_systems.at(file_system);
  return fs.blocks > fs.references.size() ? fs.blocks - fs.references.size()
                                          : 0;
}

// Changes the total and not the use: with 30 blocks in use, asking for 5 free sets the total to
// 35. Blocks kept back for root are part of those 5.
void SimWorld::set_free_blocks(int file_system, std::uint64_t free) {
  SimFileSystem& fs = file_systems.at(file_system);
  fs.blocks = fs.references.size() + free;
}

// Setting up.

namespace {

// A look-up for setting up: no process makes it, so no hook or fault runs, and an error throws. A
// link at the last name is not followed, and a missing last name is left for the caller to judge
// by inode 0.
SimLookup set_up_lookup(SimWorld& world, const std::string& path) {
  SimLookup found;
  if (path.empty() || path[0] != '/') {
    throw std::runtime_error(path + ": not an absolute path");
  }
  if (int error = world.resolve(SimUser{}, world.root, path, false, found)) {
    throw std::runtime_error(path + ": " + std::strerror(error));
  }
  return found;
}

// Asks no leave of the directory and applies no umask, so files can be set up where no ordinary
// user could make them, with exactly the mode given. The directory itself has to exist.
ino_t make_at(SimWorld& world, const std::string& path, SimInodeType type,
              mode_t mode, uid_t uid, gid_t gid) {
  SimLookup found = set_up_lookup(world, path);
  if (found.inode != 0) throw std::runtime_error(path + ": exists");
  // This reference is used again after add_inode has inserted into `inodes`, so that container has
  // to be one whose insertions leave its elements in place.
  SimInode& directory = world.inodes.at(found.parent);
  ino_t number = world.add_inode(directory.file_system, type, mode, uid, gid);
  world.add_entry(directory, found.name, number);
  return number;
}

}  // namespace

ino_t SimWorld::make_directory(const std::string& path, mode_t mode, uid_t uid,
                               gid_t gid) {
  return make_at(*this, path, SimInodeType::directory, mode, uid, gid);
}

ino_t SimWorld::make_file(const std::string& path, const std::string& bytes,
                          mode_t mode, uid_t uid, gid_t gid) {
  ino_t number = make_at(*this, path, SimInodeType::regular, mode, uid, gid);
  // Written as user 0, so the bytes may use blocks kept back for root and a set-user-ID mode
  // survives them. If this throws, the file stays with the part that fitted.
  if (write_bytes(inodes.at(number), 0, bytes.data(), bytes.size(), 0) != 0) {
    throw std::runtime_error(path + ": no room for its bytes");
  }
  return number;
}

ino_t SimWorld::make_symlink(const std::string& path, const std::string& target,
                             uid_t uid, gid_t gid) {
  ino_t number = make_at(*this, path, SimInodeType::symlink, 0777, uid, gid);
  // The target is neither checked nor given a block, so a link may point to nothing.
  inodes.at(number).bytes = target;
  return number;
}

ino_t SimWorld::make_fifo(const std::string& path, mode_t mode, uid_t uid,
                          gid_t gid) {
  return make_at(*this, path, SimInodeType::fifo, mode, uid, gid);
}

// A symbolic link as `existing` is linked itself, not what it points to. Directories are refused
// because an inode has room for one parent only.
void SimWorld::link(const std::string& existing, const std::string& path) {
  const SimInode& inode = inode_at(existing);
  SimLookup found = set_up_lookup(*this, path);
  SimInode& directory = inodes.at(found.parent);
  if (found.inode != 0 || inode.type == SimInodeType::directory ||
      directory.file_system != inode.file_system) {
    throw std::runtime_error(path + ": cannot link " + existing + " there");
  }
  add_entry(directory, found.name, inode.number);
}

// Lays an empty file system over a directory, whose own entries stay but are hidden from paths
// that pass through its name. Returns the id that free_blocks and set_free_blocks take.
int SimWorld::mount(const std::string& path, FileSystemKind kind,
                    std::uint64_t blocks, std::uint64_t block_size) {
  SimInode& point = inode_at(path);
  if (point.type != SimInodeType::directory || point.mounted != 0) {
    throw std::runtime_error(path + ": cannot mount there");
  }
  // The map is ordered by id, so this is one more than the highest in use.
  int id = file_systems.rbegin()->first + 1;
  file_systems.emplace(id, make_file_system(id, kind, blocks, block_size));
  ino_t top = add_inode(id, SimInodeType::directory, 0755, 0, 0);
  SimInode& mounted = inodes.at(top);
  mounted.nlink = 2;
  // The ".." of the new root has to lead where that of the covered directory did, so a path leaves
  // the mounted file system in one step.
  mounted.parent = point.parent;
  point.mounted = top;
  file_systems.at(id).root = top;
  return id;
}

// Makes `to` a clone as a reflink copy is: the same bytes, with each block counted once more and
// no room taken for it. Later writes then give the file written to new blocks and leave the
// other's alone.
void SimWorld::share_blocks(const std::string& from, const std::string& to) {
  const SimInode& source = inode_at(from);
  SimInode& copy = inode_at(to);
  SimFileSystem& fs = file_system_of(copy);
  if (source.file_system != copy.file_system) {
    throw std::runtime_error(to + ": on another file system than " + from);
  }
  // What the copy held is given back before its map is overwritten, or those blocks would count as
  // in use for ever.
  for (const auto& [index, block] : copy.blocks) release(fs, block.physical);
  copy.blocks = source.blocks;
  for (const auto& [index, block] : copy.blocks)
    ++fs.references[block.physical];
  copy.bytes = source.bytes;
  modified(copy);
}

// Plays another program that holds the lock, through a description no SimProcess owns. Until
// release_from_outside is given the id returned, the file also counts as open, which keeps it
// alive after its last name goes.
int SimWorld::lock_from_outside(const std::string& path) {
  SimInode& inode = inode_at(path);
  if (inode.lock_holder != 0) throw std::runtime_error(path + ": locked");
  int id = open_description(inode.number, O_RDONLY);
  inode.lock_holder = id;
  return id;
}

void SimWorld::release_from_outside(int description) {
  close_description(description);
}

// Gives the link itself where the last name is one, so bytes_at then returns its target. The
// reference is good until the inode is forgotten.
SimInode& SimWorld::inode_at(const std::string& path) {
  SimLookup found = set_up_lookup(*this, path);
  if (found.inode == 0) throw std::runtime_error(path + ": no such file");
  return inodes.at(found.inode);
}

// Does not throw as inode_at does: an error on the way, such as a file where a directory should
// be, counts as absence. A link that points to nothing does exist.
bool SimWorld::exists(const std::string& path) {
  SimLookup found;
  return resolve(SimUser{}, root, path, false, found) == 0 && found.inode != 0;
}

std::string SimWorld::bytes_at(const std::string& path) {
  return inode_at(path).bytes;
}

// Leaves out "." and "..", which list_directory adds.
std::vector<std::string> SimWorld::names_in(const std::string& path) {
  const SimInode& directory = inode_at(path);
  std::vector<std::string> names;
  for (const auto& [name, number] : directory.entries) names.push_back(name);
  return names;
}

// A process.

SimProcess::SimProcess(SimWorld& world, uid_t user, gid_t group,
                       std::vector<gid_t> groups)
    : working_directory(world.root),
      world_(world),
      credentials_{user, group, std::move(groups)},
      process_id_(world.next_process_id++) {
  // A sigset_t has to be initialised by a call such as this before sigismember or sigaddset may
  // use it.
  sigemptyset(&mask_);
  sigemptyset(&pending_);
}

// Closes every descriptor without going through close, so no hook or fault runs, and with them go
// the locks and any nameless files they held. A second call does nothing.
void SimProcess::end() {
  if (ended_) return;
  ended_ = true;
  for (const auto& [fd, description] : descriptors_) {
    world_.close_description(description);
  }
  descriptors_.clear();
}

// The hook comes before everything the call looks at, so it can change the world at the last
// moment, and the call then acts on what it finds. A fault returns 0 to let the call go on, and is
// asked before ENOSYS, so it can be planted even where Linux calls are switched off.
int SimProcess::enter(const SimCall& call, bool linux_only) const {
  if (ended_) return EIO;
  if (before_call) before_call(call);
  // The hook may have raised a signal that ended the process, and then the call must have no
  // effect.
  if (ended_) return EIO;
  if (fault) {
    if (int error = fault(call)) return error;
  }
  if (linux_only && !world_.linux_calls) return ENOSYS;
  return 0;
}

// For calls that have no way to fail: the hook is told of them, but no fault is asked and an ended
// process still gets its answer.
void SimProcess::announce(SimCallKind kind) const {
  if (!ended_ && before_call) before_call({.kind = kind});
}

// The descriptor is looked up after enter because the hook may have closed it. On an error both
// pointers are null; otherwise they last until the description is closed or the inode forgotten.
SimOpenFile SimProcess::enter_file(SimCallKind kind, int fd, bool linux_only,
                                   const std::string& name) {
  if (int error = enter({.kind = kind, .name = name, .fd = fd}, linux_only)) {
    return {error, nullptr, nullptr};
  }
  auto found = descriptors_.find(fd);
  if (found == descriptors_.end()) return {EBADF, nullptr, nullptr};
  SimDescription* description = &world_.descriptions.at(found->second);
  return {0, description, &world_.inodes.at(description->inode)};
}

// The descriptor need not be a directory's: resolve answers ENOTDIR when a name is then looked up
// from it.
int SimProcess::start_of(int directory, ino_t& start) {
  start = working_directory;
  if (directory == AT_FDCWD) return 0;
  auto open = descriptors_.find(directory);
  if (open == descriptors_.end()) return EBADF;
  start = world_.descriptions.at(open->second).inode;
  return 0;
}

// An absolute name does not use `directory` at all, so a bad descriptor there gives no EBADF. An
// empty name does need a good one, and then gets ENOENT from resolve.
int SimProcess::look_up(int directory, const std::string& name, bool follow,
                        SimLookup& found) {
  ino_t start = world_.root;
  if (name.empty() || name[0] != '/') {
    if (int error = start_of(directory, start)) return error;
  }
  return world_.resolve(credentials_, start, name, follow, found);
}

// Numbers start at 3, leaving 0 to 2 for the standard streams, and a closed one is the first to be
// given again: with 4 still open, closing 3 makes the next open return 3.
int SimProcess::lowest_free_descriptor() const {
  int fd = 3;
  while (descriptors_.contains(fd)) ++fd;
  return fd;
}

// Root counts as the owner of every file.
bool SimProcess::owns(const SimInode& inode) const {
  return credentials_.uid == 0 || credentials_.uid == inode.uid;
}

// As the kernel's may_create: the order decides which error a directory
// with more than one reason to refuse gives.
int SimProcess::may_add(const SimInode& directory) const {
  // A directory that a rename replaced can still be held by a descriptor, but it takes no new
  // names.
  if (directory.nlink == 0) return ENOENT;
  if (directory.flags & SimInode::kImmutable) return EPERM;
  if (!permitted(credentials_, directory, kWrite | kSearch)) return EACCES;
  return 0;
}

// As the kernel's may_delete: in a sticky directory (/tmp) only the
// file's owner, the directory's, or root may remove or replace a name.
int SimProcess::may_remove(const SimInode& directory,
                           const SimInode& victim) const {
  if (int error = may_add(directory)) return error;
  // may_add lets an append-only directory pass, since names may be added to it, but none may be
  // taken away.
  if (directory.flags & SimInode::kAppendOnly) return EPERM;
  uid_t user = credentials_.uid;
  // In a directory of mode 01777 that root owns, user 1000 may remove their own files but not
  // those of user 1001, although the mode lets both write.
  if ((directory.mode & S_ISVTX) && user != 0 && user != victim.uid &&
      user != directory.uid) {
    return EPERM;
  }
  if (locked(victim)) return EPERM;
  return 0;
}

// Names and files.

namespace {

// O_TRUNC counts as writing even with O_RDONLY, since Linux truncates all
// the same; O_PATH opens neither to write nor to create.
bool opens_to_write(int flags) {
  return !path_only(flags) &&
         ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC));
}

bool opens_to_create(int flags) {
  return !path_only(flags) && (flags & O_CREAT);
}

// What the file's type forbids the open, whoever asks.
int type_refusal(const SimInode& inode, int flags) {
  // Asked first, so that a link which was not followed gives ENOTDIR with O_DIRECTORY and ELOOP
  // without it.
  if ((flags & O_DIRECTORY) && inode.type != SimInodeType::directory) {
    return ENOTDIR;
  }
  if (inode.type == SimInodeType::symlink) return ELOOP;  // O_NOFOLLOW
  if (inode.type == SimInodeType::directory &&
      (opens_to_write(flags) || opens_to_create(flags))) {
    return EISDIR;
  }
  return 0;
}

}  // namespace

// The descriptor is taken last, so an open that fails leaves `fd` as it was and uses up no number.
int SimProcess::open_at(int directory, const std::string& name, int flags,
                        mode_t mode, int& fd) {
  if (int error = enter(
          {.kind = SimCallKind::open_at, .name = name, .fd = directory})) {
    return error;
  }
  const bool creating = opens_to_create(flags);
  const bool exclusive = creating && (flags & O_EXCL);
  // O_CREAT | O_EXCL never follows a link at the name: it must be free.
  SimLookup found;
  if (int error = look_up(directory, name, !(flags & O_NOFOLLOW) && !exclusive,
                          found)) {
    return error;
  }
  if (found.inode == 0) {
    if (!creating) return ENOENT;
    // A file just made is not checked against its own mode: created with 0400 and O_WRONLY, it
    // still gives a descriptor that can write.
    if (int error = create_at(found, mode)) return error;
  } else {
    if (exclusive) return EEXIST;
    if (int error = open_existing(world_.inodes.at(found.inode), name, flags)) {
      return error;
    }
  }
  fd = lowest_free_descriptor();
  // The flags stay with the description and decide later reads and writes, so a change of the
  // file's mode does not take away what this open was granted.
  descriptors_[fd] = world_.open_description(found.inode, flags);
  return 0;
}

// A regular file, at the name looked up for it, which then has its number.
int SimProcess::create_at(SimLookup& found, mode_t mode) {
  SimInode& parent = world_.inodes.at(found.parent);
  if (int error = may_add(parent)) return error;
  // A directory with set-group-ID gives its group to what is made in it.
  gid_t group = (parent.mode & S_ISGID) ? parent.gid : credentials_.gid;
  // A mode of 0666 under a umask of 022 gives 0644.
  mode_t bits = mode & ~umask & 07777;
  // The group may come from the directory and not from the user; without this, a user could make a
  // program that runs with the rights of a group they are not in.
  if ((bits & S_ISGID) && credentials_.uid != 0 &&
      !in_group(credentials_, group)) {
    bits &= static_cast<mode_t>(~S_ISGID);
  }
  found.inode = world_.add_inode(parent.file_system, SimInodeType::regular,
                                 bits, credentials_.uid, group);
  world_.add_entry(parent, found.name, found.inode);
  return 0;
}

// All refusals come before the truncation, so an open that is refused leaves the content alone.
int SimProcess::open_existing(SimInode& inode, const std::string& name,
                              int flags) {
  if (int error = type_refusal(inode, flags)) return error;
  // O_PATH asks nothing of the file itself, so it needs no leave.
  if (!path_only(flags)) {
    if (int error = may_open(inode, name, flags)) return error;
  }
  if ((flags & O_TRUNC) && opens_to_write(flags) &&
      inode.type == SimInodeType::regular) {
    world_.set_size(inode, 0);
    // set_size does not touch the set-ID bits, so this and truncate drop them when the user is not
    // root.
    if (credentials_.uid != 0) world_.drop_privileges(inode);
  }
  return 0;
}

// The file's flags are asked before its mode and give EPERM, to root as well; only the mode gives
// EACCES.
int SimProcess::may_open(const SimInode& inode, const std::string& name,
                         int flags) const {
  const int access = flags & O_ACCMODE;
  const bool writing = opens_to_write(flags);
  if (writing && (inode.flags & SimInode::kImmutable)) return EPERM;
  // An append-only file opens for writing only to append to it.
  if (writing && (inode.flags & SimInode::kAppendOnly) &&
      (!(flags & O_APPEND) || (flags & O_TRUNC))) {
    return EPERM;
  }
  // O_RDONLY | O_TRUNC wants both bits, 4 | 2 = 6, because the truncation counts as writing, while
  // O_WRONLY wants 2 alone.
  int want = (access != O_WRONLY ? kRead : 0) | (writing ? kWrite : 0);
  if (!permitted(credentials_, inode, want)) return EACCES;
  // A FIFO opened O_RDWR has both ends in one hand and so waits for nobody.
  if (inode.type == SimInodeType::fifo && access != O_RDWR) {
    // With no process at the other end: Linux refuses a writer that
    // will not wait, and a reader or writer that would waits for ever.
    if (!(flags & O_NONBLOCK)) {
      throw std::logic_error(name + ": a FIFO opened to wait for ever");
    }
    if (access == O_WRONLY) return ENXIO;
  }
  return 0;
}

// A close that fails has closed the descriptor all the same, as on Linux,
// so a fault planted here takes effect too.
int SimProcess::close(int fd) {
  int error = enter({.kind = SimCallKind::close, .fd = fd});
  // enter's own EIO could as well be a planted fault, so `ended_` is asked directly; the
  // descriptors of an ended process are closed already.
  if (ended_) return EIO;
  auto found = descriptors_.find(fd);
  if (found == descriptors_.end()) return error != 0 ? error : EBADF;
  world_.close_description(found->second);
  descriptors_.erase(found);
  return error;
}

// Both descriptors share one description, and with it the position, the flags and the lock, so a
// write through one moves the other too.
int SimProcess::duplicate(int fd, int& copy) {
  if (int error = enter({.kind = SimCallKind::duplicate, .fd = fd})) {
    return error;
  }
  auto found = descriptors_.find(fd);
  if (found == descriptors_.end()) return EBADF;
  copy = lowest_free_descriptor();
  descriptors_[copy] = found->second;
  ++world_.descriptions.at(found->second).references;
  return 0;
}

// Asks for neither reading nor writing, so it works on an O_PATH descriptor as well.
int SimProcess::stat(int fd, struct stat& info) {
  auto [error, description, inode] = enter_file(SimCallKind::stat, fd);
  if (error) return error;
  describe(world_, *inode, info);
  return 0;
}

int SimProcess::stat_at(int directory, const std::string& name, bool follow,
                        struct stat& info) {
  if (int error = enter(
          {.kind = SimCallKind::stat_at, .name = name, .fd = directory})) {
    return error;
  }
  SimLookup found;
  if (int error = look_up(directory, name, follow, found)) return error;
  if (found.inode == 0) return ENOENT;
  describe(world_, world_.inodes.at(found.inode), info);
  return 0;
}

// A link at the last name is described itself and not followed. `attributes` is filled in only on
// success.
int SimProcess::attributes_at(int directory, const std::string& name,
                              FileAttributes& attributes) {
  if (int error = enter(
          {.kind = SimCallKind::attributes_at, .name = name, .fd = directory},
          true)) {
    return error;
  }
  // The directory itself is asked of by its descriptor (AT_EMPTY_PATH),
  // which needs no leave to search it.
  SimLookup found;
  // look_up would give ENOENT for an empty name, so that case goes straight to the inode behind
  // the descriptor.
  if (int error = name.empty() ? start_of(directory, found.inode)
                               : look_up(directory, name, false, found)) {
    return error;
  }
  if (found.inode == 0) return ENOENT;
  const SimInode& inode = world_.inodes.at(found.inode);
  attributes.immutable = (inode.flags & SimInode::kImmutable) != 0;
  attributes.append_only = (inode.flags & SimInode::kAppendOnly) != 0;
  attributes.verity = inode.verity;
  attributes.mount_root_known = true;
  attributes.mount_root = is_file_system_root(world_, inode);
  return 0;
}

// Asks without opening, so it cannot truncate the file or wait on a FIFO, and it follows a link at
// the last name. An append-only file may pass here although may_open would refuse it without
// O_APPEND.
int SimProcess::may_write_at(int directory, const std::string& name) {
  if (int error = enter(
          {.kind = SimCallKind::may_write_at, .name = name, .fd = directory})) {
    return error;
  }
  SimLookup found;
  if (int error = look_up(directory, name, true, found)) return error;
  if (found.inode == 0) return ENOENT;
  const SimInode& inode = world_.inodes.at(found.inode);
  // The kernel's inode_permission: nobody, root included, may write an
  // immutable file, and it says so with EPERM.
  if (inode.flags & SimInode::kImmutable) return EPERM;
  return permitted(credentials_, inode, kWrite) ? 0 : EACCES;
}

int SimProcess::read_link_at(int directory, const std::string& name,
                             std::string& target) {
  if (int error = enter(
          {.kind = SimCallKind::read_link_at, .name = name, .fd = directory})) {
    return error;
  }
  SimLookup found;
  if (int error = look_up(directory, name, false, found)) return error;
  if (found.inode == 0) return ENOENT;
  const SimInode& inode = world_.inodes.at(found.inode);
  if (inode.type != SimInodeType::symlink) return EINVAL;
  target = inode.bytes;
  return 0;
}

int SimProcess::list_directory(int directory, std::vector<std::string>& names) {
  if (int error =
          enter({.kind = SimCallKind::list_directory, .fd = directory})) {
    return error;
  }
  SimLookup found;
  // Going through "." makes resolve check the descriptor: ENOTDIR for a file, EACCES without leave
  // to search. The name always stands for something, so the inode found is not 0.
  if (int error = look_up(directory, ".", false, found)) return error;
  const SimInode& inode = world_.inodes.at(found.inode);
  if (!permitted(credentials_, inode, kRead)) return EACCES;
  names = {".", ".."};
  for (const auto& [name, number] : inode.entries) names.push_back(name);
  // The two dot names are sorted among the rest and need not come first: "-a" sorts before them.
  std::sort(names.begin(), names.end());
  return 0;
}

namespace {

// What renameat2 answers before it looks at either file: EINVAL for a
// flag the file system does not take, and the mode's own condition on the
// target.
int mode_refusal(const SimFileSystem& fs, RenameMode mode,
                 const SimLookup& target) {
  // This comes before the look at the target, so no_replace where the flag is not taken is EINVAL
  // even if the target exists.
  if ((mode == RenameMode::no_replace && !fs.no_replace) ||
      (mode == RenameMode::exchange && !fs.exchanges)) {
    return EINVAL;
  }
  if (mode == RenameMode::no_replace && target.inode != 0) return EEXIST;
  if (mode == RenameMode::exchange && target.inode == 0) return ENOENT;
  return 0;
}

// A directory replaces only an empty directory, and anything else only
// what is not a directory.
int replace_refusal(const SimInode& moved, const SimInode& replaced) {
  const bool moved_directory = moved.type == SimInodeType::directory;
  const bool replaced_directory = replaced.type == SimInodeType::directory;
  if (moved_directory && !replaced_directory) return ENOTDIR;
  if (!moved_directory && replaced_directory) return EISDIR;
  if (replaced_directory && !replaced.entries.empty()) return ENOTEMPTY;
  return 0;
}

// Whether the directory `moved` would go under itself in `to`. The walk
// up stops at the file system's root, since a rename never leaves it.
bool goes_under_itself(SimWorld& world, const SimInode& moved,
                       const SimInode& to) {
  if (moved.type != SimInodeType::directory) return false;
  // Starts with `to` itself. Moving /a to /a/b/c passes /a/b and then /a, which is the directory
  // moved, so the answer is true.
  for (ino_t above = to.number;
       !is_file_system_root(world, world.inodes.at(above));
       above = world.inodes.at(above).parent) {
    if (above == moved.number) return true;
  }
  return false;
}

// The two names swap files; a directory that so changes directory takes
// its ".." with it, which moves a link from one directory to the other.
void exchange_entries(SimWorld& world, const SimLookup& source,
                      const SimLookup& target) {
  SimInode& from_directory = world.inodes.at(source.parent);
  SimInode& to_directory = world.inodes.at(target.parent);
  SimInode& moved = world.inodes.at(source.inode);
  SimInode& replaced = world.inodes.at(target.inode);
  auto from_entry = world.find_entry(from_directory, source.name);
  auto to_entry = world.find_entry(to_directory, target.name);
  // Only the numbers change places and the keys stay, so each directory keeps its names. Each file
  // keeps as many names as it had, so its own link count stays right.
  std::swap(from_entry->second, to_entry->second);
  for (SimInode* inode : {&moved, &replaced}) {
    if (inode->type == SimInodeType::directory &&
        from_directory.number != to_directory.number) {
      // The parent still names the old directory here, as it is set only below. Two directories
      // swapped cancel out, each side losing one link and gaining one; a directory swapped for a
      // file moves one link across.
      SimInode& was = world.inodes.at(inode->parent);
      SimInode& now = inode == &moved ? to_directory : from_directory;
      --was.nlink;
      ++now.nlink;
      inode->parent = now.number;
    }
    world.changed(*inode);
  }
  world.modified(from_directory);
  world.modified(to_directory);
}

// The source's file takes the target's name, from the file that had it,
// if any, which goes once nothing else holds it.
void move_entry(SimWorld& world, const SimLookup& source,
                const SimLookup& target) {
  SimInode& from_directory = world.inodes.at(source.parent);
  SimInode& to_directory = world.inodes.at(target.parent);
  auto from_entry = world.find_entry(from_directory, source.name);
  std::string spelling = target.name;
  if (target.inode != 0) {
    auto to_entry = world.find_entry(to_directory, target.name);
    // Where case is folded, a rename to "README" over an existing "Readme" keeps the old spelling
    // unless the file system respells. Elsewhere both spellings are the same.
    if (!world.file_system_of(from_directory).rename_respells) {
      spelling = to_entry->first;
    }
    world.remove_entry(to_directory, to_entry);
  }
  // from_entry is still good: the entry removed was another file's.
  world.remove_entry(from_directory, from_entry);
  // The file may have had no name at all since the line before, so forget_if_unused must not run
  // on it until this entry is made.
  world.add_entry(to_directory, spelling, source.inode);
  if (target.inode != 0) world.forget_if_unused(target.inode);
}

}  // namespace

// Gathers the refusals that come from the directories and the files, and changes nothing.
// `replaced` is null where the target name is free, and then leave to add a name is enough.
int SimProcess::may_rename(const SimInode& from_directory,
                           const SimInode& moved, const SimInode& to_directory,
                           const SimInode* replaced, RenameMode mode) const {
  if (is_file_system_root(world_, moved) ||
      (replaced && is_file_system_root(world_, *replaced))) {
    return EBUSY;
  }
  if (int error = may_remove(from_directory, moved)) return error;
  if (int error = replaced ? may_remove(to_directory, *replaced)
                           : may_add(to_directory)) {
    return error;
  }
  // An exchange may swap a directory with a file or with a full directory, so only a replacement
  // has to match.
  if (replaced && mode == RenameMode::replace) {
    if (int error = replace_refusal(moved, *replaced)) return error;
  }
  if (goes_under_itself(world_, moved, to_directory)) return EINVAL;
  return 0;
}

// Both names start from the one directory. The look-ups and refusals come first, so a failed
// rename leaves both names in place; the one lasting trace a failure can leave is the mark on an
// open target further down.
int SimProcess::rename_at(int directory, const std::string& from,
                          const std::string& to, RenameMode mode) {
  if (int error = enter({.kind = SimCallKind::rename_at,
                         .name = from,
                         .other = to,
                         .fd = directory},
                        mode != RenameMode::replace)) {
    return error;
  }
  SimLookup source;
  SimLookup target;
  if (int error = look_up(directory, from, false, source)) return error;
  if (int error = look_up(directory, to, false, target)) return error;
  if (source.inode == 0) return ENOENT;
  if (is_dot(source.name) || is_dot(target.name)) return EBUSY;
  const SimInode& from_directory = world_.inodes.at(source.parent);
  SimInode& to_directory = world_.inodes.at(target.parent);
  if (from_directory.file_system != to_directory.file_system) return EXDEV;
  const SimFileSystem& fs = world_.file_system_of(from_directory);
  // Asked before the test for one and the same file: no_replace onto a second name of the source
  // is EEXIST, not a success that did nothing.
  if (int error = mode_refusal(fs, mode, target)) return error;
  // Two names of one file (or, where case is folded, one name spelt two
  // ways): the kernel does nothing, and says it did.
  if (source.inode == target.inode) return 0;
  const SimInode& moved = world_.inodes.at(source.inode);
  SimInode* replaced =
      target.inode != 0 ? &world_.inodes.at(target.inode) : nullptr;
  if (int error =
          may_rename(from_directory, moved, to_directory, replaced, mode)) {
    return error;
  }
  // The rename fails and the source keeps its name, yet the target is lost all the same:
  // close_description removes its name once the last description on it is closed.
  if (replaced && fs.rename_over_open_file_deletes && replaced->opens > 0) {
    replaced->delete_when_closed = true;
    replaced->vanish_from = to_directory.number;
    // The stored spelling is kept, since close_description later looks for exactly this key
    // without folding case.
    replaced->vanish_name = world_.find_entry(to_directory, target.name)->first;
    return EACCES;
  }
  if (mode == RenameMode::exchange) {
    exchange_entries(world_, source, target);
  } else {
    move_entry(world_, source, target);
  }
  return 0;
}

int SimProcess::unlink_at(int directory, const char* name) {
  if (int error = enter(
          {.kind = SimCallKind::unlink_at, .name = name, .fd = directory})) {
    return error;
  }
  SimLookup found;
  if (int error = look_up(directory, name, false, found)) return error;
  if (found.inode == 0) return ENOENT;
  const SimInode& inode = world_.inodes.at(found.inode);
  if (inode.type == SimInodeType::directory) return EISDIR;
  SimInode& parent = world_.inodes.at(found.parent);
  if (int error = may_remove(parent, inode)) return error;
  world_.remove_entry(parent, world_.find_entry(parent, found.name));
  // A file that is still open stays without a name, and its blocks stay in use, until
  // close_description lets go of it.
  world_.forget_if_unused(found.inode);
  return 0;
}

// File systems.

int SimProcess::file_system_type(int fd, std::uint64_t& type) {
  auto [error, description, inode] =
      enter_file(SimCallKind::file_system_type, fd, true);
  if (error) return error;
  // The leading :: is needed because the member function hides the free function of the same name.
  type = ::file_system_type(world_.file_system_of(*inode).kind);
  return 0;
}

int SimProcess::space(int fd, SpaceFigures& figures) {
  auto [error, description, inode] = enter_file(SimCallKind::space, fd);
  if (error) return error;
  const SimFileSystem& fs = world_.file_system_of(*inode);
  figures.block_size = fs.block_size;
  figures.blocks = fs.blocks;
  // The overstatement is only shown and never granted: with 5 blocks free and 3 overstated this
  // says 8, but writing a sixth new block fails.
  figures.free_blocks = world_.free_blocks(fs.id) + fs.overstated_free_blocks;
  // Asks for user 1, which stands for anyone but root, so blocks kept back for root are left out
  // even when root is the one asking.
  figures.available_blocks =
      world_.block_allowance(*inode, 1) + fs.overstated_free_blocks;
  return 0;
}

// Contents.

int SimProcess::lock(int fd) {
  auto [error, description, inode] = enter_file(SimCallKind::lock, fd);
  if (error) return error;
  // Anything but a regular file answers success and takes no lock.
  if (inode->type != SimInodeType::regular) return 0;
  const SimFileSystem& fs = world_.file_system_of(*inode);
  if (fs.lock_error != 0) return fs.lock_error;
  // The holder is the description and not the process: a descriptor made by duplicate may lock
  // again, while a second open of the same file conflicts even within one process. A conflict is
  // answered at once, without waiting.
  int id = descriptors_.at(fd);
  if (inode->lock_holder != 0 && inode->lock_holder != id) {
    return fs.lock_conflict;
  }
  inode->lock_holder = id;
  return 0;
}

// Gives the blocks of the range room without changing the file's size or bytes; `unshare` also
// replaces the blocks that another file shares.
int SimProcess::reserve(int fd, std::uint64_t start, std::uint64_t length,
                        bool unshare) {
  auto [error, description, inode] = enter_file(SimCallKind::reserve, fd, true);
  if (error) return error;
  if (!writable(*description)) return EBADF;
  if (length == 0) return EINVAL;
  if (inode->type != SimInodeType::regular) return ENODEV;
  SimFileSystem& fs = world_.file_system_of(*inode);
  if (!fs.reserves || (unshare && !fs.unshares)) return EOPNOTSUPP;
  // An append-only file may have room reserved past its end, as long as
  // its size stays; unsharing rewrites it, which it forbids.
  if ((inode->flags & SimInode::kImmutable) ||
      (unshare && (inode->flags & SimInode::kAppendOnly))) {
    return EPERM;
  }
  // Blocks are listed before any is taken, so that a request too large can be refused without
  // having changed anything.
  std::vector<std::uint64_t> wanted;
  // The block of the last byte, not of the one after it: 200 bytes from 4000 end at 4199, so
  // blocks 0 and 1 of 4096 bytes are looked at.
  const std::uint64_t last = (start + (length - 1)) / fs.block_size;
  for (std::uint64_t index = start / fs.block_size; index <= last; ++index) {
    auto block = inode->blocks.find(index);
    if (block == inode->blocks.end() ||
        (unshare && world_.shared(*inode, block->second))) {
      wanted.push_back(index);
    }
  }
  std::uint64_t allowance = world_.block_allowance(*inode, credentials_.uid);
  // Normally all or nothing. With partial_reserve the loop below takes blocks until none are left,
  // and they stay taken although the call then fails.
  if (wanted.size() > allowance && !fs.partial_reserve) return fs.full_error;
  for (std::uint64_t index : wanted) {
    if (allowance-- == 0) return fs.full_error;
    auto block = inode->blocks.find(index);
    if (block != inode->blocks.end()) {
      // An unshared block holds a copy of what the shared one held.
      SimWorld::release(fs, block->second.physical);
      block->second.physical = SimWorld::allocate(fs);
    } else {
      // Marked unwritten, the block takes room but still reads as a hole, and write_bytes later
      // fills it without needing another.
      inode->blocks[index] = {SimWorld::allocate(fs), true};
    }
    world_.changed(*inode);
  }
  return 0;
}

int SimProcess::truncate(int fd, std::uint64_t length) {
  auto [error, description, inode] = enter_file(SimCallKind::truncate, fd);
  if (error) return error;
  // A descriptor not open for writing gives EINVAL here, where reserve and the writes give EBADF.
  if (!writable(*description) || inode->type != SimInodeType::regular) {
    return EINVAL;
  }
  if (locked(*inode)) return EPERM;
  world_.set_size(*inode, length);
  if (credentials_.uid != 0) world_.drop_privileges(*inode);
  return 0;
}

int SimProcess::read_at(int fd, char* buffer, std::size_t size,
                        std::uint64_t at, std::size_t& count) {
  auto [error, description, inode] = enter_file(SimCallKind::read_at, fd);
  if (error) return error;
  if (!readable(*description)) return EBADF;
  if (inode->type == SimInodeType::directory) return EISDIR;
  // A read is cut at the end of the file: 10 bytes from 4090 of a file of 4096 give 6. At or past
  // the end, and on a FIFO, it succeeds with 0 bytes.
  count = 0;
  if (inode->type == SimInodeType::regular && at < inode->bytes.size()) {
    std::size_t offset = static_cast<std::size_t>(at);
    count = std::min(size, inode->bytes.size() - offset);
    std::memcpy(buffer, inode->bytes.data() + offset, count);
  }
  return 0;
}

// The checks that write and write_at share. The callers work out `at`, since only they know
// whether the position or an offset of the caller's applies.
int SimProcess::write_to(const SimDescription& description, SimInode& inode,
                         std::uint64_t at, const char* bytes,
                         std::size_t size) {
  if (!writable(description)) return EBADF;
  // Made immutable or append-only after it was opened: ext4 and XFS
  // check again at each write.
  if (inode.flags & SimInode::kImmutable) return EPERM;
  if ((inode.flags & SimInode::kAppendOnly) &&
      !(description.flags & O_APPEND)) {
    return EPERM;
  }
  // The bytes are kept nowhere, but the callers report them all as written.
  if (inode.type == SimInodeType::fifo) return 0;
  return world_.write_bytes(inode, at, bytes, size, credentials_.uid);
}

// Linux's pwrite on a descriptor opened O_APPEND appends all the same.
int SimProcess::write_at(int fd, const char* bytes, std::size_t size,
                         std::uint64_t at, std::size_t& count) {
  auto [error, description, inode] = enter_file(SimCallKind::write_at, fd);
  if (error) return error;
  if (description->flags & O_APPEND) at = inode->bytes.size();
  error = write_to(*description, *inode, at, bytes, size);
  // A write is reported whole or not at all: the count is 0 after an error even where write_bytes
  // kept the part that fitted.
  count = error != 0 ? 0 : size;
  return error;
}

int SimProcess::write(int fd, const char* bytes, std::size_t size,
                      std::size_t& count) {
  auto [error, description, inode] = enter_file(SimCallKind::write, fd);
  if (error) return error;
  std::uint64_t at = (description->flags & O_APPEND) ? inode->bytes.size()
                                                     : description->position;
  error = write_to(*description, *inode, at, bytes, size);
  count = error != 0 ? 0 : size;
  // An error leaves the position where it was. With O_APPEND a success moves it to the new end of
  // the file.
  if (error == 0) description->position = at + size;
  return error;
}

int SimProcess::seek(int fd, std::uint64_t offset, SeekFrom from,
                     std::uint64_t& at) {
  auto [error, description, inode] = enter_file(SimCallKind::seek, fd);
  if (error) return error;
  // Any offset will do, even one past the end; the file grows only if something is then written
  // there.
  if (from == SeekFrom::start) {
    at = description->position = offset;
    return 0;
  }
  const std::uint64_t size = inode->bytes.size();
  // Holds for both searches, so an empty file has neither data nor a hole to find: offset 0 is
  // already its end.
  if (offset >= size) return ENXIO;
  const std::uint64_t block_size = world_.file_system_of(*inode).block_size;
  const bool want_data = from == SeekFrom::data;
  for (std::uint64_t index = offset / block_size; index * block_size < size;
       ++index) {
    if (holds_data(*inode, index) == want_data) {
      // The offset itself counts where it lies inside the block found. With data in block 2 only,
      // of 4096 bytes, a search for data from 100 gives 8192 and one from 9000 gives 9000.
      at = description->position = std::max(offset, index * block_size);
      return 0;
    }
  }
  // Past the last data there is no more; the end is where a hole starts.
  if (want_data) return ENXIO;
  at = description->position = size;
  return 0;
}

// Joins neighbouring blocks while their sharing is the same: blocks 0 and 1 shared and block 2 not
// give one extent of 8192 bytes and one of 4096. Reserved blocks are listed like written ones, and
// the first extent starts at a block's edge, which may lie before `start`.
int SimProcess::extents(int fd, std::uint64_t start, std::uint64_t length,
                        std::vector<Extent>& found) {
  auto [error, description, inode] = enter_file(SimCallKind::extents, fd, true);
  if (error) return error;
  if (!world_.file_system_of(*inode).lists_extents) return EOPNOTSUPP;
  found.clear();
  if (inode->blocks.empty()) return 0;
  const std::uint64_t block_size = world_.file_system_of(*inode).block_size;
  // A sum that wraps round means to the end of the file, as when a caller passes the largest
  // length with a start above 0.
  const std::uint64_t stop =
      start + length < start ? UINT64_MAX : start + length;
  const std::uint64_t last = inode->blocks.rbegin()->first;
  for (auto block = inode->blocks.lower_bound(start / block_size);
       block != inode->blocks.end() && block->first * block_size < stop;
       ++block) {
    const bool shared = world_.shared(*inode, block->second);
    const std::uint64_t offset = block->first * block_size;
    if (!found.empty() && found.back().start + found.back().length == offset &&
        found.back().shared == shared) {
      // The limit below does not stop this: a block that joins the last extent is taken even when
      // the list is full.
      found.back().length += block_size;
    } else if (found.size() == 32) {
      // At most 32 extents are given in one call; the caller goes on from the end of the last one.
      break;
    } else {
      found.push_back({offset, block_size, shared, false});
    }
    // Set again for each block, since an extent may still grow. It stays false when the list was
    // cut short before the file's last block.
    found.back().last = block->first == last;
  }
  return 0;
}

int SimProcess::start_writing_back(int fd) {
  auto [error, description, inode] =
      enter_file(SimCallKind::start_writing_back, fd, true);
  if (error) return error;
  // There is no disk behind the file, so the request is only counted.
  ++inode->written_back;
  return 0;
}

int SimProcess::set_times(int fd, const timespec& accessed,
                          const timespec& modified) {
  auto [error, description, inode] = enter_file(SimCallKind::set_times, fd);
  if (error) return error;
  if (!owns(*inode) || locked(*inode)) return EPERM;
  // One tick serves both times, so an access and a modification time set to UTIME_NOW are equal,
  // and equal to the change time.
  timespec now = world_.tick();
  for (auto [wanted, time] : {std::pair{&accessed, &inode->accessed},
                              std::pair{&modified, &inode->modified}}) {
    if (wanted->tv_nsec == UTIME_NOW) {
      *time = now;
    } else if (wanted->tv_nsec != UTIME_OMIT) {
      *time = *wanted;
    }
  }
  inode->changed = now;
  return 0;
}

// What a file keeps besides its bytes.

int SimProcess::change_mode(int fd, mode_t mode) {
  auto [error, description, inode] = enter_file(SimCallKind::change_mode, fd);
  if (error) return error;
  if (!owns(*inode) || locked(*inode)) return EPERM;
  mode_t bits = mode & 07777;
  // Linux quietly leaves set-group-ID off for a user not in the group.
  if (credentials_.uid != 0 && !in_group(credentials_, inode->gid)) {
    bits &= static_cast<mode_t>(~S_ISGID);
  }
  inode->mode = bits;
  world_.changed(*inode);
  return 0;
}

// Only root gives a file away; its owner may give it to a group of theirs.
// Since Linux 2.2.13 every chown, root's too, costs a regular file its
// set-user-ID (and set-group-ID where the group may run it).
int SimProcess::change_owner(int fd, uid_t user, gid_t group) {
  auto [error, description, inode] = enter_file(SimCallKind::change_owner, fd);
  if (error) return error;
  if (locked(*inode)) return EPERM;
  // The value -1, which is the largest in an unsigned type, is chown's way to leave the user or
  // the group as it is.
  const bool keep_user = user == static_cast<uid_t>(-1);
  const bool keep_group = group == static_cast<gid_t>(-1);
  // User 1000 with the further group 50 may give their own file to group 50 but not to group 60,
  // and may name themselves as the owner but nobody else.
  if (credentials_.uid != 0 &&
      (inode->uid != credentials_.uid || (!keep_user && user != inode->uid) ||
       (!keep_group && group != inode->gid &&
        !in_group(credentials_, group)))) {
    return EPERM;
  }
  if (!keep_user) inode->uid = user;
  if (!keep_group) inode->gid = group;
  world_.changed(*inode);
  world_.drop_privileges(*inode);
  return 0;
}

int SimProcess::inode_flags(int fd, unsigned int& flags) {
  auto [error, description, inode] =
      enter_file(SimCallKind::inode_flags, fd, true);
  if (error) return error;
  if (!world_.file_system_of(*inode).inode_flags) return ENOTTY;
  flags = inode->flags;
  return 0;
}

// Only root may lock or unlock a file (CAP_LINUX_IMMUTABLE); its owner
// may set the other flags.
int SimProcess::set_inode_flags(int fd, unsigned int flags) {
  auto [error, description, inode] =
      enter_file(SimCallKind::set_inode_flags, fd, true);
  if (error) return error;
  const SimFileSystem& fs = world_.file_system_of(*inode);
  if (!fs.inode_flags) return ENOTTY;
  const unsigned int locking = SimInode::kImmutable | SimInode::kAppendOnly;
  // The exclusive or leaves just the flags that would change, so an owner may hand back an
  // append-only flag that is already set while changing others.
  if (!owns(*inode) ||
      (credentials_.uid != 0 && ((flags ^ inode->flags) & locking) != 0)) {
    return EPERM;
  }
  // The value replaces all the flags, so a caller has to start from what inode_flags gave; one
  // that leaves out a fixed flag the file has is refused.
  if ((inode->flags & fs.fixed_flags & ~flags) != 0) return EOPNOTSUPP;
  inode->flags = flags;
  world_.changed(*inode);
  return 0;
}

int SimProcess::extended_flags(int fd, ExtendedFlags& flags) {
  auto [error, description, inode] =
      enter_file(SimCallKind::extended_flags, fd, true);
  if (error) return error;
  if (!world_.file_system_of(*inode).inode_flags) return ENOTTY;
  // `extended` holds only what the inode flags cannot say. Flags that both calls show are kept in
  // inode->flags alone and added here on each read.
  flags = inode->extended;
  for (auto [inode_flag, extended_flag] : kBothFlags) {
    if (inode->flags & inode_flag) flags.flags |= extended_flag;
  }
  return 0;
}

int SimProcess::set_extended_flags(int fd, const ExtendedFlags& flags) {
  auto [error, description, inode] =
      enter_file(SimCallKind::set_extended_flags, fd, true);
  if (error) return error;
  if (!world_.file_system_of(*inode).inode_flags) return ENOTTY;
  // Splits the value in the same way: flags in the table go to inode->flags and the rest to
  // `extended`, so none is stored twice. The extended flag 0x40 (noatime) sets 0x80 in `both`, and
  // leaving it out clears that.
  ExtendedFlags kept = flags;
  // Inode flags outside the table, such as kExtentsFlag, are carried over, since the caller has no
  // way to name them here.
  unsigned int both = inode->flags;
  for (auto [inode_flag, extended_flag] : kBothFlags) {
    kept.flags &= ~extended_flag;
    both &= ~inode_flag;
    if (flags.flags & extended_flag) both |= inode_flag;
  }
  const unsigned int locking = SimInode::kImmutable | SimInode::kAppendOnly;
  if (!owns(*inode) ||
      (credentials_.uid != 0 && ((both ^ inode->flags) & locking) != 0)) {
    return EPERM;
  }
  inode->extended = kept;
  inode->flags = both;
  world_.changed(*inode);
  return 0;
}

int SimProcess::attribute_names(int fd, std::string& names) {
  auto [error, description, inode] =
      enter_file(SimCallKind::attribute_names, fd, true);
  if (error) return error;
  if (!world_.file_system_of(*inode).attributes) return ENOTSUP;
  names.clear();
  // A zero byte follows each name, the last one too, as flistxattr gives them: "user.a" and
  // "user.b" make 14 bytes.
  for (const auto& [name, value] : inode->attributes) {
    names += name;
    names += '\0';
  }
  return 0;
}

// The attribute's name goes to the hooks with the call, so a fault can be planted on one attribute
// alone.
int SimProcess::attribute(int fd, const std::string& name, std::string& value) {
  auto [error, description, inode] =
      enter_file(SimCallKind::attribute, fd, true, name);
  if (error) return error;
  if (!world_.file_system_of(*inode).attributes) return ENOTSUP;
  auto found = inode->attributes.find(name);
  if (found == inode->attributes.end()) return ENODATA;
  value = found->second;
  return 0;
}

// The kernel's xattr_permission: no attribute of a locked file changes;
// a user attribute needs leave to write the file, a trusted one root, and
// the system's and security's (ACLs, capabilities) the owner.
int SimProcess::may_set_attribute(const SimInode& inode,
                                  const std::string& name) {
  if (!world_.file_system_of(inode).attributes) return ENOTSUP;
  if (locked(inode)) return EPERM;
  // rfind from position 0 can match only at the very start, so this tests for the prefix without
  // searching the whole name.
  if (name.rfind("user.", 0) == 0) {
    return permitted(credentials_, inode, kWrite) ? 0 : EACCES;
  }
  if (name.rfind("trusted.", 0) == 0) {
    return credentials_.uid == 0 ? 0 : EPERM;
  }
  return owns(inode) ? 0 : EPERM;
}

int SimProcess::set_attribute(int fd, const std::string& name,
                              const std::string& value) {
  auto [error, description, inode] =
      enter_file(SimCallKind::set_attribute, fd, true, name);
  if (error) return error;
  error = may_set_attribute(*inode, name);
  if (error) return error;
  inode->attributes[name] = value;
  world_.changed(*inode);
  return 0;
}

int SimProcess::remove_attribute(int fd, const std::string& name) {
  auto [error, description, inode] =
      enter_file(SimCallKind::remove_attribute, fd, true, name);
  if (error) return error;
  error = may_set_attribute(*inode, name);
  if (error) return error;
  if (inode->attributes.erase(name) == 0) return ENODATA;
  world_.changed(*inode);
  return 0;
}

// The process.

uid_t SimProcess::effective_user() {
  announce(SimCallKind::effective_user);
  return credentials_.uid;
}

gid_t SimProcess::effective_group() {
  announce(SimCallKind::effective_group);
  return credentials_.gid;
}

int SimProcess::groups(std::vector<gid_t>& groups) {
  if (int error = enter({.kind = SimCallKind::groups})) return error;
  groups = credentials_.groups;
  return 0;
}

int SimProcess::read_setting(const std::string& path, unsigned long& value) {
  if (int error =
          enter({.kind = SimCallKind::read_setting, .name = path}, true)) {
    return error;
  }
  // These two are the only settings known here; any other path is answered as a missing file.
  if (path != "/proc/sys/kernel/overflowuid" &&
      path != "/proc/sys/kernel/overflowgid") {
    return ENOENT;
  }
  value = kOverflowId;
  return 0;
}

int SimProcess::block_signals(const sigset_t& signals, sigset_t& before) {
  if (int error = enter({.kind = SimCallKind::block_signals})) return error;
  // Taken before the mask grows, so the caller can hand it to set_signal_mask to undo this call.
  before = mask_;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&signals, signal_number) == 1) {
      sigaddset(&mask_, signal_number);
    }
  }
  return 0;
}

int SimProcess::set_signal_mask(const sigset_t& mask) {
  if (int error = enter({.kind = SimCallKind::set_signal_mask})) return error;
  mask_ = mask;
  // Signals that waited arrive before the call returns, so it may run on_handler, end the process,
  // or throw where unwinds_on_end is set.
  deliver_pending();
  return 0;
}

int SimProcess::signal_action(int signal_number, const struct sigaction* action,
                              struct sigaction* previous) {
  if (int error = enter({.kind = SimCallKind::signal_action})) return error;
  // SIGKILL and SIGSTOP may be asked about, with a null action, but not changed.
  if (signal_number <= 0 || signal_number >= NSIG ||
      (action && (signal_number == SIGKILL || signal_number == SIGSTOP))) {
    return EINVAL;
  }
  auto found = actions_.find(signal_number);
  if (previous) {
    *previous = {};
    if (found != actions_.end()) {
      *previous = found->second;
    } else {
      previous->sa_handler = SIG_DFL;
    }
  }
  // Stored last, since `previous` has to show what was there before.
  if (action) actions_[signal_number] = *action;
  return 0;
}

// A blocked signal waits in `pending_`, once however often it is raised. Any other is ignored,
// handled, or given its default action, which here ends the process unless ignored_by_default says
// otherwise. The function in the action is not called itself: on_handler runs in its place.
void SimProcess::deliver_signal(int signal_number) {
  if (ended_) return;
  if (sigismember(&mask_, signal_number) == 1) {
    sigaddset(&pending_, signal_number);
    return;
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  if (auto found = actions_.find(signal_number); found != actions_.end()) {
    // A copy, because SA_RESETHAND erases the entry while its mask and flags are still needed.
    action = found->second;
  }
  // sa_handler and sa_sigaction may share their storage, so only the one that SA_SIGINFO selects
  // is read.
  const bool with_information = (action.sa_flags & SA_SIGINFO) != 0;
  if (!with_information && action.sa_handler == SIG_IGN) return;
  if (with_information ? action.sa_sigaction != nullptr
                       : action.sa_handler != SIG_DFL) {
    // SA_RESETHAND is an unsigned constant on glibc.
    if (static_cast<unsigned int>(action.sa_flags) & SA_RESETHAND) {
      actions_.erase(signal_number);
    }
    // The handler runs with its own mask added, and the signal itself
    // blocked unless SA_NODEFER; the old mask is back once it returns.
    sigset_t before = mask_;
    for (int other = 1; other < NSIG; ++other) {
      if (sigismember(&action.sa_mask, other) == 1) sigaddset(&mask_, other);
    }
    if (!(action.sa_flags & SA_NODEFER)) sigaddset(&mask_, signal_number);
    if (on_handler) on_handler(signal_number);
    if (ended_) return;
    // Restored before the pending signals are tried, as those that came during the handler were
    // held back by its mask. A change that the handler made to the mask is undone too.
    mask_ = before;
    deliver_pending();
    return;
  }
  if (ignored_by_default(signal_number)) return;
  // The descriptors are closed before anything is thrown, so no clean-up code of the caller runs
  // with them still open. Without unwinds_on_end the caller runs on, and its calls that pass
  // through enter answer EIO.
  end();
  ended_by_signal_ = signal_number;
  if (unwinds_on_end) throw SimProcessEnded{signal_number};
}

void SimProcess::deliver_pending() {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&pending_, signal_number) == 1 &&
        sigismember(&mask_, signal_number) != 1) {
      // Cleared before the delivery, because deliver_signal can come back into this function after
      // a handler and would otherwise deliver the same signal again.
      sigdelset(&pending_, signal_number);
      deliver_signal(signal_number);
    }
  }
}

void SimProcess::raise(int signal_number) {
  announce(SimCallKind::raise);
  deliver_signal(signal_number);
}

void SimProcess::sleep(long nanoseconds) {
  announce(SimCallKind::sleep);
  // Moves the world's clock instead of waiting, so every process in the world sees the time pass.
  if (nanoseconds > 0) world_.clock_ns += nanoseconds;
}

std::uint64_t SimProcess::monotonic_ns() {
  announce(SimCallKind::monotonic_ns);
  return static_cast<std::uint64_t>(world_.clock_ns);
}

std::uint64_t SimProcess::real_time_ns() {
  announce(SimCallKind::real_time_ns);
  // Only the offset sets this apart from monotonic_ns: changing it plays a clock that was set,
  // while intervals measured on the other stay right.
  return static_cast<std::uint64_t>(world_.real_time_offset_ns +
                                    world_.clock_ns);
}

int SimProcess::process_id() {
  announce(SimCallKind::process_id);
  return process_id_;
}
