/*
 * Checks a simulated system, in which SimWorld holds the files and SimProcess makes calls on them,
 * against the answers expected of Linux and of several file systems. Most tests are tables: a case
 * struct names a call and its expected result, and one parameterised body builds a fresh world,
 * makes the call and compares. Calls return 0 or an errno value and hand their results back
 * through reference arguments. Worlds are set up directly, past the process, and their state is
 * often read back the same way, so that looking adds no call of its own. What a file system has
 * room for or allows is set after the files are made and before the call under test.
 */
#include "simulated_system.h"

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "platform/posix/stat_times.h"

namespace {

// Not root, so that the checks on owners, modes and reserved blocks apply. Cases that need root
// pass 0 instead.
constexpr uid_t kUser = 1000;
constexpr gid_t kGroup = 1000;

// Strictly later, so equal times give false whichever way round they are asked. Nanoseconds count
// only when the seconds are equal: {5, 0} is later than {4, 999999999}.
bool later(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// The mode matters only when the flags create the file, and the process's umask then cuts it down.
int open_file(SimProcess& process, const std::string& path, int flags,
              int& fd) {
  return process.open_at(AT_FDCWD, path, flags, 0666, fd);
}

int write_at(SimProcess& process, int fd, const std::string& bytes,
             std::uint64_t at) {
  // The count is dropped, so a caller sees only the error. A write that stops part way has to be
  // judged by the bytes the file holds afterwards.
  std::size_t count = 0;
  return process.write_at(fd, bytes.data(), bytes.size(), at, count);
}

// The regular files in a directory with what each holds: "a=A b=B".
std::string files_in(SimWorld& world, const std::string& directory) {
  // Names come in the order names_in gives them, and the expected strings in the tables depend on
  // that order.
  std::string listing;
  for (const std::string& name : world.names_in(directory)) {
    std::string path = directory;
    // For the directory "/" this makes "//a", which the world's lookup has to take as "/a".
    path += '/';
    path += name;
    const SimInode& inode = world.inode_at(path);
    // Directories are passed over, so a mount point such as /m never shows up in the listing of
    // "/".
    if (inode.type != SimInodeType::regular) continue;
    if (!listing.empty()) listing += ' ';
    listing += name;
    listing += '=';
    listing += inode.bytes;
  }
  return listing;
}

// The change time is how the output path tells that the file at a name is
// still the one it looked at, so every change must move it, and nothing
// else may.
struct ChangeCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table can capture nothing. The descriptor is
  // open for reading and writing on /d/f; cases that work by name leave it unused.
  int (*act)(SimProcess&, int fd);
  bool changes;   // the change time moves
  bool modifies;  // the modification time moves with it
};

// GoogleTest finds this by argument lookup and prints the case's name in a failure, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// The file holds eight bytes, which is what the two reserve cases turn on. Reserving 32 bytes goes
// past the end and takes blocks, so the change time moves though the contents do not; reserving 8
// finds them all there and moves nothing.
const ChangeCase kChangeCases[] = {
    {"write_at", [](SimProcess& p, int fd) { return write_at(p, fd, "xy", 1); },
     true, true},
    {"write",
     [](SimProcess& p, int fd) {
       std::size_t count = 0;
       return p.write(fd, "xy", 2, count);
     },
     true, true},
    {"truncate", [](SimProcess& p, int fd) { return p.truncate(fd, 3); }, true,
     true},
    {"reserve_past_the_end",
     [](SimProcess& p, int fd) { return p.reserve(fd, 0, 32, false); }, true,
     false},
    {"change_mode",
     [](SimProcess& p, int fd) { return p.change_mode(fd, 0600); }, true,
     false},
    {"change_owner",
     [](SimProcess& p, int fd) {
       // A group of -1 leaves the group as it is, so only the owner changes.
       return p.change_owner(fd, 2000, static_cast<gid_t>(-1));
     },
     true, false},
    {"set_inode_flags",
     [](SimProcess& p, int fd) {
       unsigned int flags = 0;
       // The present flags are read first and kept, because ext4 refuses a set that would drop its
       // extents flag.
       p.inode_flags(fd, flags);
       return p.set_inode_flags(fd, flags | 0x80);  // noatime
     },
     true, false},
    {"set_extended_flags",
     [](SimProcess& p, int fd) {
       ExtendedFlags flags;
       flags.extent_size = 4096;
       return p.set_extended_flags(fd, flags);
     },
     true, false},
    {"set_attribute",
     [](SimProcess& p, int fd) { return p.set_attribute(fd, "user.b", "1"); },
     true, false},
    {"remove_attribute",
     [](SimProcess& p, int fd) { return p.remove_attribute(fd, "user.a"); },
     true, false},
    {"set_times_of_access_only",
     [](SimProcess& p, int fd) {
       // UTIME_OMIT leaves the modification time alone. The access time alone is set, and that
       // still counts as a change to the inode.
       return p.set_times(fd, {5, 0}, {0, UTIME_OMIT});
     },
     true, false},
    {"renamed",
     [](SimProcess& p, int) {
       // The descriptor stays on the same inode under its new name, so the later stat sees what
       // the rename did to that inode's change time.
       return p.rename_at(AT_FDCWD, "/d/f", "/d/h", RenameMode::replace);
     },
     true, false},
    {"a_second_name_unlinked",
     [](SimProcess& p, int) { return p.unlink_at(AT_FDCWD, "/d/g"); }, true,
     false},
    {"a_second_name_renamed_over",
     [](SimProcess& p, int) {
       // /d/g is a second name of the open file, so replacing it takes a link away from that file
       // though neither path is the one it was opened by.
       return p.rename_at(AT_FDCWD, "/d/other", "/d/g", RenameMode::replace);
     },
     true, false},
    {"exchanged",
     [](SimProcess& p, int) {
       // Both files of an exchange are changed; the one watched here is the one that was /d/f.
       return p.rename_at(AT_FDCWD, "/d/f", "/d/other", RenameMode::exchange);
     },
     true, false},
    {"read_at",
     [](SimProcess& p, int fd) {
       char buffer[4];
       std::size_t count = 0;
       // A read may at most touch the access time, which this test does not look at.
       return p.read_at(fd, buffer, sizeof buffer, 0, count);
     },
     false, false},
    {"write_of_nothing",
     [](SimProcess& p, int fd) { return write_at(p, fd, "", 0); }, false,
     false},
    {"reserve_of_what_is_there",
     [](SimProcess& p, int fd) { return p.reserve(fd, 0, 8, false); }, false,
     false},
    {"lock", [](SimProcess& p, int fd) { return p.lock(fd); }, false, false},
    {"seek_data",
     [](SimProcess& p, int fd) {
       std::uint64_t at = 0;
       return p.seek(fd, 0, SeekFrom::data, at);
     },
     false, false},
    {"extents",
     [](SimProcess& p, int fd) {
       std::vector<Extent> found;
       return p.extents(fd, 0, 8, found);
     },
     false, false},
    {"start_writing_back",
     [](SimProcess& p, int fd) { return p.start_writing_back(fd); }, false,
     false},
    {"may_write_at",
     [](SimProcess& p, int) { return p.may_write_at(AT_FDCWD, "/d/f"); }, false,
     false},
};

class SimulatedChangeTimes : public testing::TestWithParam<ChangeCase> {};

// Takes the times before and after one call on /d/f and compares them with what the case expects.
// Whatever the calls need is put in place before the first stat, so that the call is the only
// thing between the two.
TEST_P(SimulatedChangeTimes, MoveOnEveryChangeAndNothingElse) {
  const ChangeCase& c = GetParam();
  SimWorld world(FileSystemKind::ext4);
  world.make_directory("/d");
  world.make_file("/d/f", "abcdefgh", 0644, kUser, kGroup);
  // The second name serves the cases that unlink it or rename over it: the file lives on under
  // /d/f, and its change time can still be read.
  world.link("/d/f", "/d/g");
  world.make_file("/d/other", "other");
  // Put straight on the inode, so that remove_attribute has something to remove and does not fail.
  world.inode_at("/d/f").attributes["user.a"] = "1";
  SimProcess process(world);
  int fd = -1;
  ASSERT_EQ(open_file(process, "/d/f", O_RDWR, fd), 0);
  struct stat before {};
  ASSERT_EQ(process.stat(fd, before), 0);

  ASSERT_EQ(c.act(process, fd), 0);
  struct stat after {};
  ASSERT_EQ(process.stat(fd, after), 0);
  EXPECT_EQ(later(changed_at(after), changed_at(before)), c.changes);
  EXPECT_EQ(later(modified_at(after), modified_at(before)), c.modifies);
  // Holds for every case: the change time may not go back. Where no change is expected, this and
  // the check above it together mean that the two times are equal.
  EXPECT_FALSE(later(changed_at(before), changed_at(after)));
}

// The last argument names each test after its case. GoogleTest wants those names unique and made
// of letters, digits and underscores only, so a new case's name has to keep to that.
INSTANTIATE_TEST_SUITE_P(SimulatedSystem, SimulatedChangeTimes,
                         testing::ValuesIn(kChangeCases),
                         [](const auto& test) { return test.param.name; });

struct LockCase {
  const char* name;
  FileSystemKind kind;
  // Both fields are errno values. Where there are no locks at all, even the first attempt fails,
  // so the second has nothing to conflict with and gives the same answer.
  int first;   // the first process's flock
  int second;  // another's, while the first holds it
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

const LockCase kLockCases[] = {
    {"ext4", FileSystemKind::ext4, 0, EWOULDBLOCK},
    {"nfs", FileSystemKind::nfs, 0, EWOULDBLOCK},
    {"smb_refuses_with_eacces", FileSystemKind::smb, 0, EACCES},
    {"no_locks_at_all", FileSystemKind::no_locks, ENOLCK, ENOLCK},
};

class SimulatedLocks : public testing::TestWithParam<LockCase> {};

TEST_P(SimulatedLocks, ConflictAnswersAsTheFileSystemDoes) {
  const LockCase& c = GetParam();
  SimWorld world(c.kind);
  world.make_file("/f", "x");
  // A flock belongs to an open description, not to a file or a process. Each process opens the
  // file for itself, so there are two descriptions that can conflict.
  SimProcess first(world);
  SimProcess second(world);
  int first_fd = -1;
  int second_fd = -1;
  ASSERT_EQ(open_file(first, "/f", O_RDONLY, first_fd), 0);
  ASSERT_EQ(open_file(second, "/f", O_RDONLY, second_fd), 0);
  EXPECT_EQ(first.lock(first_fd), c.first);
  // Locking again through the description that holds the lock is no conflict, so it answers as it
  // did the first time.
  EXPECT_EQ(first.lock(first_fd), c.first);  // its own again
  EXPECT_EQ(second.lock(second_fd), c.second);
}

INSTANTIATE_TEST_SUITE_P(SimulatedSystem, SimulatedLocks,
                         testing::ValuesIn(kLockCases),
                         [](const auto& test) { return test.param.name; });

TEST(SimulatedSystem, LockIsReleasedWhenItsDescriptionIsLastClosed) {
  SimWorld world;
  world.make_file("/f", "x");
  world.make_file("/g", "y");
  SimProcess holder(world);
  SimProcess other(world);
  int fd = -1;
  int copy = -1;
  int other_fd = -1;
  ASSERT_EQ(open_file(holder, "/f", O_RDONLY, fd), 0);
  // The copy shares the open description of fd, and with it the lock. Closing one of the two
  // leaves the other keeping the lock alive.
  ASSERT_EQ(holder.duplicate(fd, copy), 0);
  ASSERT_EQ(open_file(other, "/f", O_RDONLY, other_fd), 0);
  ASSERT_EQ(holder.lock(fd), 0);
  ASSERT_EQ(holder.close(fd), 0);
  EXPECT_EQ(other.lock(other_fd), EWOULDBLOCK) << "the copy still holds it";
  ASSERT_EQ(holder.close(copy), 0);
  EXPECT_EQ(other.lock(other_fd), 0);
  // Ending a process closes what it still has open. The holder has closed both of its descriptors
  // by now, so no description is left in the world.
  other.end();
  EXPECT_EQ(world.open_descriptions(), 0u);

  // Held from outside, as by the flock command around another program.
  int outside = world.lock_from_outside("/g");
  SimProcess late(world);
  int g = -1;
  ASSERT_EQ(open_file(late, "/g", O_RDONLY, g), 0);
  // A lock held by no simulated process at all still conflicts, and gives the same error as one
  // held by another process.
  EXPECT_EQ(late.lock(g), EWOULDBLOCK);
  world.release_from_outside(outside);
  EXPECT_EQ(late.lock(g), 0);
}

struct RenameCase {
  const char* name;
  FileSystemKind kind;
  // Relative to the working directory, which is the root. "m/a" leads into the file system mounted
  // at /m.
  const char* to;  // from "a", in a directory of a=A and b=B
  RenameMode mode;
  int error;
  // For a case that fails this is the starting listing, "a=A b=B", since a refused rename may move
  // nothing.
  const char* files;  // what the directory holds after
};

void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.name; }

// A letter before "=" is a name and the one after it the contents, so "b=A" means that b now holds
// what a held. In the last case a and A are one file where case is folded: the rename succeeds and
// does nothing, and even the spelling stays "a".
const RenameCase kRenameCases[] = {
    {"replace", FileSystemKind::ext4, "b", RenameMode::replace, 0, "b=A"},
    {"no_replace_onto_a_file", FileSystemKind::ext4, "b",
     RenameMode::no_replace, EEXIST, "a=A b=B"},
    {"no_replace_onto_a_free_name", FileSystemKind::ext4, "c",
     RenameMode::no_replace, 0, "b=B c=A"},
    {"exchange", FileSystemKind::ext4, "b", RenameMode::exchange, 0, "a=B b=A"},
    {"exchange_with_nothing", FileSystemKind::ext4, "c", RenameMode::exchange,
     ENOENT, "a=A b=B"},
    {"exchange_on_nfs", FileSystemKind::nfs, "b", RenameMode::exchange, EINVAL,
     "a=A b=B"},
    {"no_replace_on_nfs", FileSystemKind::nfs, "c", RenameMode::no_replace,
     EINVAL, "a=A b=B"},
    {"exchange_on_smb", FileSystemKind::smb, "b", RenameMode::exchange, EINVAL,
     "a=A b=B"},
    {"onto_another_file_system", FileSystemKind::ext4, "m/a",
     RenameMode::replace, EXDEV, "a=A b=B"},
    // Where case is folded, B is b, which takes the new spelling.
    {"onto_another_spelling", FileSystemKind::fuse_case_insensitive, "B",
     RenameMode::replace, 0, "B=A"},
    {"to_its_own_name_spelt_otherwise", FileSystemKind::fuse_case_insensitive,
     "A", RenameMode::replace, 0, "a=A b=B"},
};

class SimulatedRenames : public testing::TestWithParam<RenameCase> {};

TEST_P(SimulatedRenames, AnswerAsTheFileSystemDoes) {
  const RenameCase& c = GetParam();
  SimWorld world(c.kind);
  world.make_file("/a", "A");
  world.make_file("/b", "B");
  world.make_directory("/m");
  // A second file system, for the case that renames across the boundary and must get EXDEV.
  world.mount("/m", FileSystemKind::tmpfs);
  SimProcess process(world);
  EXPECT_EQ(process.rename_at(AT_FDCWD, "a", c.to, c.mode), c.error);
  EXPECT_EQ(files_in(world, "/"), c.files);
  // Nothing may arrive here in any case, not even a partial move when the rename across file
  // systems is refused.
  EXPECT_EQ(files_in(world, "/m"), "");
}

INSTANTIATE_TEST_SUITE_P(SimulatedSystem, SimulatedRenames,
                         testing::ValuesIn(kRenameCases),
                         [](const auto& test) { return test.param.name; });

TEST(SimulatedSystem, RenameOntoAnotherSpellingCanKeepTheOldOne) {
  SimWorld world(FileSystemKind::fuse_case_insensitive);
  // 1 is the number of the file system at the root. This has to be set before the rename that
  // consults it.
  world.file_systems.at(1).rename_respells = false;
  world.make_file("/GAME", "old");
  world.make_file("/new", "image");
  SimProcess process(world);
  ASSERT_EQ(process.rename_at(AT_FDCWD, "new", "game", RenameMode::replace), 0);
  // The contents come from /new, but the entry keeps the spelling it had before, not the "game"
  // that was asked for.
  EXPECT_EQ(files_in(world, "/"), "GAME=image");
}

// SMB's rename over a file open elsewhere fails, but leaves the file to
// be deleted when it is last closed.
TEST(SimulatedSystem, SmbRenameOverAnOpenFileDeletesItAtItsLastClose) {
  SimWorld world(FileSystemKind::smb);
  world.make_file("/o", "old");
  world.make_file("/new", "image");
  SimProcess reader(world);
  SimProcess writer(world);
  int fd = -1;
  ASSERT_EQ(open_file(reader, "/o", O_RDONLY, fd), 0);
  EXPECT_EQ(writer.rename_at(AT_FDCWD, "new", "o", RenameMode::replace),
            EACCES);
  // The old file still shows under its name, though the failed rename has already marked it for
  // deletion.
  EXPECT_EQ(files_in(world, "/"), "new=image o=old");
  // The reader had the only descriptor on /o, so this close carries out the deletion.
  ASSERT_EQ(reader.close(fd), 0);
  EXPECT_EQ(files_in(world, "/"), "new=image");
  // The same rename now succeeds, because the name it was refused is free.
  EXPECT_EQ(writer.rename_at(AT_FDCWD, "new", "o", RenameMode::replace), 0);
  EXPECT_EQ(files_in(world, "/"), "o=image");
}

// The writer goes beside the kind, where it takes no padding of its own.
struct WriteCase {
  const char* name;
  FileSystemKind kind;
  uid_t writer;
  std::uint64_t free;      // blocks, before the write
  std::uint64_t reserved;  // of them, root's
  // The byte offset of the write. 0 overwrites from the start; 12 is the end of the file, so
  // writing there needs a new block.
  std::uint64_t at;
  const char* bytes;
  int error;
  const char* after;
  // Blocks let go by copy on write are back in this count once the call is over, which is why
  // btrfs can end with as many free as it began with.
  std::uint64_t free_after;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// Over a file of three blocks of four bytes.
const WriteCase kWriteCases[] = {
    {"ext4_overwrites_in_place", FileSystemKind::ext4, kUser, 0, 0, 0,
     "XXXXYYYYZZZZ", 0, "XXXXYYYYZZZZ", 0},
    {"xfs_overwrites_in_place", FileSystemKind::xfs, kUser, 0, 0, 0,
     "XXXXYYYYZZZZ", 0, "XXXXYYYYZZZZ", 0},
    {"btrfs_copies_each_block", FileSystemKind::btrfs, kUser, 3, 0, 0,
     "XXXXYYYYZZZZ", 0, "XXXXYYYYZZZZ", 3},
    {"btrfs_cannot_overwrite_when_full", FileSystemKind::btrfs, kUser, 0, 0, 0,
     "XXXXYYYYZZZZ", ENOSPC, "aaaabbbbcccc", 0},
    {"btrfs_writes_up_to_the_block_it_has_no_room_for", FileSystemKind::btrfs,
     kUser, 2, 0, 0, "XXXXYYYYZZZZ", ENOSPC, "XXXXYYYYcccc", 2},
    {"ext4_user_kept_out_of_roots_blocks", FileSystemKind::ext4, kUser, 1, 1,
     12, "dddd", ENOSPC, "aaaabbbbcccc", 1},
    {"ext4_root_takes_its_own_blocks", FileSystemKind::ext4, 0, 1, 1, 12,
     "dddd", 0, "aaaabbbbccccdddd", 0},
};

class SimulatedWrites : public testing::TestWithParam<WriteCase> {};

// With btrfs and two free blocks, the first two of three blocks are copied, the third finds no
// room, and the file reads "XXXXYYYYcccc". The two old blocks return only after the call, or the
// third could have used one; the count is then 2 again. On ext4 with one free block that is
// reserved, a user has 1 - 1 = 0 to take and gets ENOSPC, while root takes it and leaves 0.
TEST_P(SimulatedWrites, TakeBlocksAsTheFileSystemDoes) {
  const WriteCase& c = GetParam();
  SimWorld world(c.kind);
  world.make_file("/f", "aaaabbbbcccc", 0666, kUser, kGroup);
  // Set once the file exists, so that the count is exact whatever making the file took.
  world.set_free_blocks(1, c.free);
  world.file_systems.at(1).reserved_blocks = c.reserved;
  // The writer decides whether the reserved blocks may be used. The file is open to all for
  // writing, so the open succeeds for either user.
  SimProcess process(world, c.writer, kGroup);
  int fd = -1;
  ASSERT_EQ(open_file(process, "/f", O_WRONLY, fd), 0);
  EXPECT_EQ(write_at(process, fd, c.bytes, c.at), c.error);
  EXPECT_EQ(world.bytes_at("/f"), c.after);
  EXPECT_EQ(world.free_blocks(1), c.free_after);
}

INSTANTIATE_TEST_SUITE_P(SimulatedSystem, SimulatedWrites,
                         testing::ValuesIn(kWriteCases),
                         [](const auto& test) { return test.param.name; });

// A file of data, a hole, and data, in blocks of four bytes.
void make_holed_file(SimWorld& world, SimProcess& process, int& fd) {
  // The first block, bytes 0 to 3. ASSERT_EQ needs a function that returns void, which is why the
  // descriptor goes back through a reference.
  world.make_file("/f", "AAAA");
  ASSERT_EQ(open_file(process, "/f", O_RDWR, fd), 0);
  // Writing at 8 skips bytes 4 to 7, which become the hole, and makes the file 12 bytes long.
  ASSERT_EQ(write_at(process, fd, "CCCC", 8), 0);
}

// The blocks are data at 0, a hole at 4 and data at 8. Looking for a hole from 5 gives 5, because
// that offset is already in one; looking for data from 4 or 6 gives 8. From 8 the next hole is at
// 12, since the end of the file counts as one. At 12 itself there is nothing to find either way,
// and the answer is ENXIO.
TEST(SimulatedSystem, SeekFindsDataAndHoles) {
  // The error beside the direction, so that the two share eight bytes.
  struct {
    SeekFrom from;
    int error;
    std::uint64_t offset;
    std::uint64_t at;
  } const cases[] = {
      {SeekFrom::data, 0, 0, 0},      {SeekFrom::hole, 0, 0, 4},
      {SeekFrom::hole, 0, 5, 5},      {SeekFrom::data, 0, 4, 8},
      {SeekFrom::data, 0, 6, 8},      {SeekFrom::hole, 0, 8, 12},
      {SeekFrom::data, ENXIO, 12, 0}, {SeekFrom::hole, ENXIO, 12, 0},
  };
  SimWorld world;
  SimProcess process(world);
  int fd = -1;
  make_holed_file(world, process, fd);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.from == SeekFrom::data ? "data" : "hole") << " from "
                 << c.offset);
    // Reset for each case, so that the ENXIO cases also show that a failed seek leaves the offset
    // untouched.
    std::uint64_t at = 0;
    EXPECT_EQ(process.seek(fd, c.offset, c.from, at), c.error);
    EXPECT_EQ(at, c.at);
  }
}

struct ReserveCase {
  const char* name;
  FileSystemKind kind;
  std::uint64_t free;
  bool partial;  // the file system keeps what it took when it runs out
  int error;
  // Equal to the count before when nothing was taken. A partial reserve is the one failure here
  // that lowers it.
  std::uint64_t free_after;
};

void PrintTo(const ReserveCase& c, std::ostream* os) { *os << c.name; }

// Over 16 bytes of the holed file, which wants the hole's block and one
// past the end.
const ReserveCase kReserveCases[] = {
    {"ext4", FileSystemKind::ext4, 5, false, 0, 3},
    {"ext3_cannot", FileSystemKind::ext3, 5, false, EOPNOTSUPP, 5},
    {"short_of_room_takes_nothing", FileSystemKind::ext4, 1, false, ENOSPC, 1},
    {"short_of_room_keeps_what_it_took", FileSystemKind::ext4, 1, true, ENOSPC,
     0},
    // What is reserved is then written in place, even by copy on write.
    {"btrfs", FileSystemKind::btrfs, 2, false, 0, 0},
};

class SimulatedReserves : public testing::TestWithParam<ReserveCase> {};

// The 16 bytes are four blocks. Those at 0 and 8 are there, so those at 4 and 12 are wanted, and
// five free blocks become three. With one free, the call fails with ENOSPC and either gives that
// block back, leaving 1, or keeps it, leaving 0.
TEST_P(SimulatedReserves, FillHolesAndRoomPastTheEnd) {
  const ReserveCase& c = GetParam();
  SimWorld world(c.kind);
  SimProcess process(world);
  int fd = -1;
  make_holed_file(world, process, fd);
  // The file's own blocks were taken before this, so the count covers the reserve alone.
  world.set_free_blocks(1, c.free);
  world.file_systems.at(1).partial_reserve = c.partial;

  EXPECT_EQ(process.reserve(fd, 0, 16, false), c.error);
  EXPECT_EQ(world.free_blocks(1), c.free_after);
  struct stat info {};
  ASSERT_EQ(process.stat(fd, info), 0);
  // Reserving past the end does not make the file longer, whether or not it succeeds.
  EXPECT_EQ(info.st_size, 12);
  // Reserved blocks read as holes until they are written.
  std::uint64_t hole = 0;
  ASSERT_EQ(process.seek(fd, 0, SeekFrom::hole, hole), 0);
  EXPECT_EQ(hole, 4u);
  // The rest writes into the reserved room, which is there in full only when the call succeeded.
  if (c.error != 0) return;

  std::vector<Extent> found;
  ASSERT_EQ(process.extents(fd, 0, 16, found), 0);
  // Written and reserved blocks lie together and come back as one extent. It covers all 16 bytes,
  // though the file is 12 long.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].length, 16u);
  EXPECT_TRUE(found[0].last);
  // Fills the hole out of the reserve. For btrfs no free block is left by now, so a write that
  // needed a copy would fail with ENOSPC.
  EXPECT_EQ(write_at(process, fd, "BBBB", 4), 0);
  // Starts at the old end, so the file grows from 12 bytes to 16 in the block reserved beyond it.
  EXPECT_EQ(write_at(process, fd, "DDDD", 12), 0);
  EXPECT_EQ(world.bytes_at("/f"), "AAAABBBBCCCCDDDD");
  // The same count as straight after the reserve: neither write took another block.
  EXPECT_EQ(world.free_blocks(1), c.free_after);
}

INSTANTIATE_TEST_SUITE_P(SimulatedSystem, SimulatedReserves,
                         testing::ValuesIn(kReserveCases),
                         [](const auto& test) { return test.param.name; });

TEST(SimulatedSystem, UnshareGivesSharedBlocksTheirOwnOnlyOnXfs) {
  for (FileSystemKind kind : {FileSystemKind::xfs, FileSystemKind::btrfs}) {
    SCOPED_TRACE(file_system_type(kind));
    SimWorld world(kind);
    world.make_file("/f", "aaaabbbb");
    world.make_file("/g", "");
    // /g is empty until now. Sharing gives it the contents of /f as well as its blocks, which is
    // why it reads "aaaabbbb" below.
    world.share_blocks("/f", "/g");
    SimProcess process(world);
    int fd = -1;
    ASSERT_EQ(open_file(process, "/g", O_RDWR, fd), 0);
    std::vector<Extent> found;
    ASSERT_EQ(process.extents(fd, 0, 8, found), 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].shared);

    bool unshares = kind == FileSystemKind::xfs;
    // The last argument asks the reserve to unshare. Where that is not supported, the blocks must
    // stay shared and not merely give an error.
    EXPECT_EQ(process.reserve(fd, 0, 8, true), unshares ? 0 : EOPNOTSUPP);
    ASSERT_EQ(process.extents(fd, 0, 8, found), 0);
    // The vector still held the first answer when it was passed again, so one entry here means
    // that extents replaces what it is given and does not add to it.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].shared, !unshares);
    // Unsharing gives /g blocks of its own, and its contents must come through unchanged.
    EXPECT_EQ(world.bytes_at("/g"), "aaaabbbb");
  }
}

struct PrivilegeCase {
  const char* name;
  uid_t writer;
  // The permission bits with set-user-ID (04000) and set-group-ID (02000), but without the file
  // type.
  mode_t before;
  int (*act)(SimProcess&, int fd);
  mode_t after;
};

void PrintTo(const PrivilegeCase& c, std::ostream* os) { *os << c.name; }

int write_one(SimProcess& p, int fd) { return write_at(p, fd, "x", 0); }

// A write by the owner takes 06000 off 06755 and leaves 0755. With 06745 the group has read only,
// so just 04000 goes and 02745 is left. Root's write takes nothing off.
const PrivilegeCase kPrivilegeCases[] = {
    {"root_writes", 0, 06755, write_one, 06755},
    {"owner_writes", kUser, 06755, write_one, 0755},
    // Without the group's execute bit, set-group-ID asks for mandatory
    // locking, and stays.
    {"owner_writes_a_file_the_group_cannot_run", kUser, 06745, write_one,
     02745},
    {"owner_truncates", kUser, 06755,
     [](SimProcess& p, int fd) { return p.truncate(fd, 0); }, 0755},
};

class SimulatedPrivileges : public testing::TestWithParam<PrivilegeCase> {};

TEST_P(SimulatedPrivileges, GoWhenAUserChangesTheFile) {
  const PrivilegeCase& c = GetParam();
  SimWorld world;
  // The owner is always kUser, so in root's case it is the writer and not the owner that makes the
  // difference.
  world.make_file("/f", "abc", c.before, kUser, kGroup);
  SimProcess process(world, c.writer, kGroup);
  int fd = -1;
  ASSERT_EQ(open_file(process, "/f", O_WRONLY, fd), 0);
  ASSERT_EQ(c.act(process, fd), 0);
  EXPECT_EQ(world.inode_at("/f").mode, c.after);
}

INSTANTIATE_TEST_SUITE_P(SimulatedSystem, SimulatedPrivileges,
                         testing::ValuesIn(kPrivilegeCases),
                         [](const auto& test) { return test.param.name; });

struct FaultCase {
  const char* name;
  SimCallKind kind;
  const char* asked;  // the name the hooks are told
  int (*act)(SimProcess&, int fd);
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Calls that work on a descriptor tell the hooks an empty name. A rename tells them the name it
// moves from, and an attribute call the attribute's name.
const FaultCase kFaultCases[] = {
    {"open_to_create", SimCallKind::open_at, "/d/new",
     [](SimProcess& p, int) {
       int fd = -1;
       return p.open_at(AT_FDCWD, "/d/new", O_WRONLY | O_CREAT | O_EXCL, 0644,
                        fd);
     }},
    {"unlink", SimCallKind::unlink_at, "/d/f",
     [](SimProcess& p, int) { return p.unlink_at(AT_FDCWD, "/d/f"); }},
    {"rename", SimCallKind::rename_at, "/d/g",
     [](SimProcess& p, int) {
       return p.rename_at(AT_FDCWD, "/d/g", "/d/f", RenameMode::replace);
     }},
    {"write_at", SimCallKind::write_at, "",
     [](SimProcess& p, int fd) { return write_at(p, fd, "new", 0); }},
    {"truncate", SimCallKind::truncate, "",
     [](SimProcess& p, int fd) { return p.truncate(fd, 0); }},
    {"reserve", SimCallKind::reserve, "",
     [](SimProcess& p, int fd) { return p.reserve(fd, 0, 64, false); }},
    {"change_mode", SimCallKind::change_mode, "",
     [](SimProcess& p, int fd) { return p.change_mode(fd, 0600); }},
    {"set_attribute", SimCallKind::set_attribute, "user.a",
     [](SimProcess& p, int fd) { return p.set_attribute(fd, "user.a", "1"); }},
    {"lock", SimCallKind::lock, "",
     [](SimProcess& p, int fd) { return p.lock(fd); }},
};

// All that a failed call could have changed.
std::string snapshot(SimWorld& world) {
  std::string state = files_in(world, "/d");
  for (const std::string& name : world.names_in("/d")) {
    const SimInode& inode = world.inode_at("/d/" + name);
    // Locking moves neither the bytes nor the change time, so it shows only through lock_holder.
    // Each other field likewise catches some call that the listing of contents would miss.
    state += " " + name + ":" + std::to_string(inode.mode) + ":" +
             std::to_string(inode.changed.tv_nsec) + ":" +
             std::to_string(inode.attributes.size()) + ":" +
             std::to_string(inode.lock_holder);
  }
  // Covers blocks that a failed reserve or write might have taken without any file showing it.
  return state + " free " + std::to_string(world.free_blocks(1));
}

class SimulatedFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(SimulatedFaults, FailTheCallWithNoEffect) {
  const FaultCase& c = GetParam();
  SimWorld world;
  world.make_directory("/d");
  world.make_file("/d/f", "old");
  world.make_file("/d/g", "other");
  SimProcess process(world);
  int fd = -1;
  // Opened before the hooks are set. Otherwise this open would be counted among the calls seen,
  // and the open_to_create case would fail here.
  ASSERT_EQ(open_file(process, "/d/f", O_RDWR, fd), 0);
  std::vector<SimCall> seen;
  process.before_call = [&](const SimCall& call) { seen.push_back(call); };
  // The hook's answer is the error to fail the call with; 0 lets it go ahead. Matching on the kind
  // leaves other calls alone.
  process.fault = [&](const SimCall& call) {
    return call.kind == c.kind ? EIO : 0;
  };
  // Read through the world and not the process, so taking it adds nothing to the calls seen.
  std::string before = snapshot(world);

  EXPECT_EQ(c.act(process, fd), EIO);
  EXPECT_EQ(snapshot(world), before);
  // The hook hears of a call even when the fault then fails it, and one act makes exactly one
  // call.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, c.kind);
  EXPECT_EQ(seen[0].name, c.asked);
  // With the fault gone, the same call does what it was asked.
  process.fault = nullptr;
  // This also shows that the failure left nothing behind: the create uses O_EXCL, and would get
  // EEXIST had the failed one made /d/new.
  EXPECT_EQ(c.act(process, fd), 0);
  EXPECT_NE(snapshot(world), before);
}

INSTANTIATE_TEST_SUITE_P(SimulatedSystem, SimulatedFaults,
                         testing::ValuesIn(kFaultCases),
                         [](const auto& test) { return test.param.name; });

TEST(SimulatedSystem, AFailedCloseHasClosedTheDescriptorAsOnLinux) {
  SimWorld world;
  world.make_file("/f", "x");
  SimProcess process(world);
  int fd = -1;
  ASSERT_EQ(open_file(process, "/f", O_RDONLY, fd), 0);
  process.fault = [](const SimCall& call) {
    return call.kind == SimCallKind::close ? EIO : 0;
  };
  // The error is reported, but the description is gone all the same, as the next check shows.
  EXPECT_EQ(process.close(fd), EIO);
  EXPECT_EQ(world.open_descriptions(), 0u);
  process.fault = nullptr;
  // The descriptor is no longer open, so closing it again is an error. On a real system the number
  // may by then belong to another file, which is why a failed close must not be retried.
  EXPECT_EQ(process.close(fd), EBADF);
}

TEST(SimulatedSystem, APortableSystemLacksTheLinuxCalls) {
  SimWorld world;
  // Calls that exist only on Linux now answer ENOSYS, while opening and plain renaming go on
  // working.
  world.linux_calls = false;
  world.make_file("/a", "A");
  world.make_file("/b", "B");
  SimProcess process(world);
  int fd = -1;
  ASSERT_EQ(open_file(process, "/a", O_RDWR, fd), 0);
  FileAttributes attributes;
  std::uint64_t type = 0;
  std::vector<Extent> found;
  unsigned int flags = 0;
  std::string names;
  unsigned long setting = 0;
  EXPECT_EQ(process.attributes_at(AT_FDCWD, "/a", attributes), ENOSYS);
  EXPECT_EQ(process.file_system_type(fd, type), ENOSYS);
  // ENOSYS, where a Linux file system that lacks the mode answers EINVAL: a caller has to be ready
  // for both.
  EXPECT_EQ(process.rename_at(AT_FDCWD, "/a", "/b", RenameMode::no_replace),
            ENOSYS);
  EXPECT_EQ(process.reserve(fd, 0, 4, false), ENOSYS);
  EXPECT_EQ(process.extents(fd, 0, 4, found), ENOSYS);
  EXPECT_EQ(process.inode_flags(fd, flags), ENOSYS);
  EXPECT_EQ(process.attribute_names(fd, names), ENOSYS);
  EXPECT_EQ(process.read_setting("/proc/sys/kernel/overflowuid", setting),
            ENOSYS);
  // The refused rename must not have fallen back to replacing /b.
  EXPECT_EQ(files_in(world, "/"), "a=A b=B");
  EXPECT_EQ(process.rename_at(AT_FDCWD, "/a", "/b", RenameMode::replace), 0);
}

struct OpenCase {
  const char* name;
  const char* path;
  int flags;
  int error;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

// As a user other than root, who owns /home only.
const OpenCase kOpenCases[] = {
    {"missing", "/d/none", O_RDONLY, ENOENT},
    {"through_a_file", "/d/f/x", O_RDONLY, ENOTDIR},
    {"link_followed", "/d/link", O_RDONLY, 0},
    {"link_not_followed", "/d/link", O_RDONLY | O_NOFOLLOW, ELOOP},
    {"link_to_itself", "/d/loop", O_RDONLY, ELOOP},
    {"exclusive_over_a_dangling_link", "/d/dangling",
     O_WRONLY | O_CREAT | O_EXCL, EEXIST},
    {"directory_to_write", "/d/dir", O_WRONLY, EISDIR},
    {"file_as_a_directory", "/d/f", O_RDONLY | O_DIRECTORY, ENOTDIR},
    {"create_where_not_let", "/d/new", O_WRONLY | O_CREAT, EACCES},
    {"write_where_not_let", "/d/f", O_WRONLY, EACCES},
    {"search_where_not_let", "/private/f", O_RDONLY, EACCES},
    {"immutable_to_write", "/d/immutable", O_WRONLY, EPERM},
    {"append_only_to_write", "/d/append", O_WRONLY, EPERM},
    {"append_only_to_append", "/d/append", O_WRONLY | O_APPEND, 0},
    {"create_in_own_directory", "/home/new", O_WRONLY | O_CREAT | O_EXCL, 0},
    {"another_spelling_where_case_is_folded", "/fuse/game", O_RDONLY, 0},
};

class SimulatedOpens : public testing::TestWithParam<OpenCase> {};

// Each entry is set up so that one rule alone decides the answer, with modes open wide where the
// refusal should come from something else. The process is kUser, since root would pass the
// permission checks.
TEST_P(SimulatedOpens, AnswerAsLinuxDoes) {
  const OpenCase& c = GetParam();
  SimWorld world;
  world.make_directory("/d");
  world.make_file("/d/f", "x");
  world.make_symlink("/d/link", "f");
  // The target is relative to the link's own directory, so the link leads to itself and following
  // it ends in ELOOP.
  world.make_symlink("/d/loop", "loop");
  // Nothing exists at the target, yet O_CREAT with O_EXCL does not follow the link: the link
  // itself counts as the name being taken, hence EEXIST.
  world.make_symlink("/d/dangling", "none");
  // Writable by all, so EISDIR comes from its being a directory and not from its mode.
  world.make_directory("/d/dir", 0777);
  world.make_file("/d/immutable", "x", 0666);
  // The mode lets everyone write, so the flag alone refuses, and with EPERM where a mode would
  // give EACCES.
  world.inode_at("/d/immutable").flags = SimInode::kImmutable;
  world.make_file("/d/append", "x", 0666);
  world.inode_at("/d/append").flags = SimInode::kAppendOnly;
  world.make_directory("/private", 0700);
  // The file is open to all, so the refusal can only come from its directory, which kUser may not
  // search.
  world.make_file("/private/f", "x", 0666);
  world.make_directory("/home", 0755, kUser, kGroup);
  world.make_directory("/fuse");
  world.mount("/fuse", FileSystemKind::fuse_case_insensitive);
  // Made after the mount, so that it lies in the mounted file system, where "game" finds it.
  world.make_file("/fuse/GAME", "x", 0644);
  SimProcess process(world, kUser, kGroup);
  int fd = -1;
  EXPECT_EQ(open_file(process, c.path, c.flags, fd), c.error);
  // A refused open must not leave a description behind.
  EXPECT_EQ(world.open_descriptions(), c.error == 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(SimulatedSystem, SimulatedOpens,
                         testing::ValuesIn(kOpenCases),
                         [](const auto& test) { return test.param.name; });

TEST(SimulatedSystem, NewFileTakesTheUmaskAndASetGroupDirectorysGroup) {
  SimWorld world;
  // The set-group-ID bit makes new files take the directory's group, 50, in place of the process's
  // own.
  world.make_directory("/shared", 02777, 0, 50);
  SimProcess process(world, kUser, kGroup);
  int fd = -1;
  ASSERT_EQ(open_file(process, "/shared/new", O_WRONLY | O_CREAT, fd), 0);
  struct stat info {};
  ASSERT_EQ(process.stat(fd, info), 0);
  // Asked for with 0666 and cut to 0644 by the umask. The directory's set-group-ID bit is not
  // passed on to a plain file.
  EXPECT_EQ(info.st_mode, static_cast<mode_t>(S_IFREG | 0644));
  EXPECT_EQ(info.st_uid, kUser);
  EXPECT_EQ(info.st_gid, 50u);
}

TEST(SimulatedSystem, Ext4FilesKeepTheirExtentsFlag) {
  SimWorld world(FileSystemKind::ext4);
  world.make_file("/f", "x");
  SimProcess process(world);
  int fd = -1;
  ASSERT_EQ(open_file(process, "/f", O_RDONLY, fd), 0);
  unsigned int flags = 0;
  ASSERT_EQ(process.inode_flags(fd, flags), 0);
  EXPECT_EQ(flags, 0x80000u);
  // Setting 0 would drop the extents flag, so the whole call is refused. A caller has to read the
  // flags, change what it wants and write the rest back.
  EXPECT_EQ(process.set_inode_flags(fd, 0), EOPNOTSUPP);
  EXPECT_EQ(process.set_inode_flags(fd, flags | SimInode::kImmutable), 0);
  ASSERT_EQ(process.inode_flags(fd, flags), 0);
  EXPECT_EQ(flags, 0x80000u | SimInode::kImmutable);
}

TEST(SimulatedSystem, AMountedFileSystemShowsAsAMountRoot) {
  SimWorld world;
  world.make_directory("/d");
  world.make_directory("/m");
  world.mount("/m", FileSystemKind::xfs);
  SimProcess process(world);
  struct stat top {};
  struct stat mounted {};
  ASSERT_EQ(process.stat_at(AT_FDCWD, "/", false, top), 0);
  ASSERT_EQ(process.stat_at(AT_FDCWD, "/m", false, mounted), 0);
  // Differing device numbers are the older way to tell a mount point; the attributes below say it
  // outright.
  EXPECT_NE(top.st_dev, mounted.st_dev);
  // /d is the contrast: a plain directory on the root file system, for which the answer is known
  // and is no.
  for (const char* path : {"/m", "/d"}) {
    FileAttributes attributes;
    ASSERT_EQ(process.attributes_at(AT_FDCWD, path, attributes), 0);
    EXPECT_TRUE(attributes.mount_root_known);
    EXPECT_EQ(attributes.mount_root, std::string(path) == "/m") << path;
  }
  int directory = -1;
  ASSERT_EQ(open_file(process, "/m", O_RDONLY | O_DIRECTORY, directory), 0);
  FileAttributes itself;
  // An empty path asks about the descriptor itself, so a directory already open can be tested
  // without its name.
  ASSERT_EQ(process.attributes_at(directory, "", itself), 0);
  EXPECT_TRUE(itself.mount_root);
  int fd = -1;
  ASSERT_EQ(open_file(process, "/m/f", O_WRONLY | O_CREAT, fd), 0);
  std::uint64_t type = 0;
  ASSERT_EQ(process.file_system_type(fd, type), 0);
  // The file was created under /m, so its type is that of the xfs mounted there and not that of
  // the root.
  EXPECT_EQ(type, 0x58465342u);
}

enum class Disposition { by_default, ignored, handled, handled_then_raised };

struct SignalCase {
  const char* name;
  Disposition disposition;
  bool blocked;  // when it arrives
  // How often on_handler runs. It is 1 even for handled_then_raised, because the second arrival
  // finds the default action.
  int handler_runs;
  bool ends;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

const SignalCase kSignalCases[] = {
    {"by_default", Disposition::by_default, false, 0, true},
    {"by_default_when_unblocked", Disposition::by_default, true, 0, true},
    {"ignored", Disposition::ignored, false, 0, false},
    {"handled", Disposition::handled, false, 1, false},
    {"handled_when_unblocked", Disposition::handled, true, 1, false},
    // The handler raises it again once it has put the default back: it
    // arrives as the handler returns, and ends the process.
    {"handled_then_raised", Disposition::handled_then_raised, false, 1, true},
};

// Only its address matters: the process runs on_handler in its place.
void handler([[maybe_unused]] int signal_number) {}

class SimulatedSignals : public testing::TestWithParam<SignalCase> {};

// Sets the action for SIGTERM, blocks it if the case says so, delivers it, and for a blocked case
// then restores the mask. The end of the process comes as an exception from whichever call lets
// the signal in, so both go through step.
TEST_P(SimulatedSignals, ArriveAsTheirActionAndTheMaskSay) {
  const SignalCase& c = GetParam();
  SimWorld world;
  world.make_file("/f", "x");
  SimProcess process(world);
  int fd = -1;
  ASSERT_EQ(open_file(process, "/f", O_RDONLY, fd), 0);
  struct sigaction action {};
  action.sa_handler = c.disposition == Disposition::by_default ? SIG_DFL
                      : c.disposition == Disposition::ignored  ? SIG_IGN
                                                               : handler;
  if (c.disposition == Disposition::handled_then_raised) {
    // Puts the default action back as the handler is entered, so a second SIGTERM ends the
    // process. The cast is there because the constant can be unsigned while sa_flags is an int.
    action.sa_flags = static_cast<int>(SA_RESETHAND);
  }
  ASSERT_EQ(process.signal_action(SIGTERM, &action, nullptr), 0);
  int runs = 0;
  bool blocked_in_handler = false;
  process.on_handler = [&](int signal_number) {
    ++runs;
    sigset_t none;
    sigset_t mask;
    sigemptyset(&none);
    // Blocking an empty set changes nothing but hands back the mask in force, which is how the
    // handler learns whether its own signal is blocked.
    process.block_signals(none, mask);
    blocked_in_handler = sigismember(&mask, signal_number) == 1;
    if (c.disposition == Disposition::handled_then_raised) {
      // Only left pending, since the signal is blocked while its handler runs. It is delivered
      // when the handler returns.
      process.raise(signal_number);
      EXPECT_FALSE(process.ended()) << "raised while the handler blocks it";
    }
  };
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t unblocked;
  if (c.blocked) {
    // Keeps the mask from before, without SIGTERM in it, for restoring later.
    ASSERT_EQ(process.block_signals(term, unblocked), 0);
  }

  bool ended = false;
  auto step = [&](auto call) {
    try {
      call();
    } catch (const SimProcessEnded& end) {
      EXPECT_EQ(end.signal, SIGTERM);
      ended = true;
    }
  };
  step([&] { process.deliver_signal(SIGTERM); });
  // While blocked, the signal has no effect at all; it arrives during the call that restores the
  // mask, and any exception comes from there.
  if (c.blocked) {
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(ended);
    step([&] { process.set_signal_mask(unblocked); });
  }
  EXPECT_EQ(runs, c.handler_runs);
  // False when the handler never ran, and true whenever it did.
  EXPECT_EQ(blocked_in_handler, runs > 0);
  EXPECT_EQ(ended, c.ends);
  EXPECT_EQ(process.ended(), c.ends);
  EXPECT_EQ(world.open_descriptions(), c.ends ? 0u : 1u);
  // An ended process changes nothing as its code is unwound.
  EXPECT_EQ(process.unlink_at(AT_FDCWD, "/f"), c.ends ? EIO : 0);
  EXPECT_EQ(world.exists("/f"), c.ends);
}

INSTANTIATE_TEST_SUITE_P(SimulatedSystem, SimulatedSignals,
                         testing::ValuesIn(kSignalCases),
                         [](const auto& test) { return test.param.name; });

}  // namespace
