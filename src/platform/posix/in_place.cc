// The POSIX in-place calls (in_place.h).

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/in_place.h"
#include "platform/posix/open_in_place_at.h"
#include "platform/posix/stat_times.h"
#include "platform/posix/system_checks.h"

namespace {

bool same_change(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_nlink == b.st_nlink && same_time(changed_at(a), changed_at(b));
}

}  // namespace

// flock, not fcntl's record locks: those are the process's, and closing
// any descriptor of the file (a part read from the output itself) would
// let go of them.
int take_turn(int fd, int wait_ms) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return 0;
  long pause_ns = 1000000;
  for (long waited_ns = 0;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    const int error = errno;
    if (error != EWOULDBLOCK && error != EINTR) return 0;
    if (waited_ns >= static_cast<long>(wait_ms) * 1000000) return EWOULDBLOCK;
    const timespec pause{0, pause_ns};
    ::nanosleep(&pause, nullptr);
    waited_ns += pause_ns;
    pause_ns = std::min(pause_ns * 2, 50000000L);
  }
}

// Another run may have written the file while this one waited, or put
// a new file in its place: what is at the name is then planned for anew.
StepResult open_in_place_at(int directory, const char* name, int& fd) {
  fd = ::openat(directory, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0777);
  if (fd < 0) return {Step::failed, errno};
  struct stat opened {};
  struct stat now {};
  struct stat at_name {};
  int error = ::fstat(fd, &opened) != 0 ? errno : 0;
  if (error == 0) error = take_turn(fd, WAIT_FOR_TURN_MS);
  if (error == 0 && ::fstat(fd, &now) != 0) error = errno;
  if (error != 0) {
    ::close(fd);
    fd = -1;
    return {Step::failed, error};
  }
  if (!S_ISREG(now.st_mode)) return {};
  if (::fstatat(directory, name, &at_name, 0) == 0 &&
      same_change(opened, now) && same_change(now, at_name))
    return {};
  ::close(fd);
  fd = -1;
  return {Step::changed, 0};
}

StepResult open_in_place(const std::string& path, int& fd) {
  return open_in_place_at(AT_FDCWD, path.c_str(), fd);
}

namespace {

// A stretch of a file's bytes.
struct Range {
  std::uint64_t start;
  std::uint64_t length;
};

// The stretches of the first `size` bytes of the file that have no blocks
// of their own yet: its holes, and what lies past its end. The room the
// shell's write needs is these and no more, since it writes into the file
// after freeing its blocks. The file is left at its start.
int find_missing_ranges(int fd, const struct stat& info, std::uint64_t size,
                        std::vector<Range>& missing) {
  const auto length = static_cast<std::uint64_t>(info.st_size);
  std::uint64_t at = 0;
  while (at < size) {
    std::uint64_t hole = at;
    if (at < length) {
      const off_t found = ::lseek(fd, static_cast<off_t>(at), SEEK_HOLE);
      if (found < 0) return errno;
      hole = static_cast<std::uint64_t>(found);
      if (hole >= size) break;
    }
    std::uint64_t data = size;
    if (hole < length) {
      const off_t found = ::lseek(fd, static_cast<off_t>(hole), SEEK_DATA);
      if (found >= 0)
        data = std::min(static_cast<std::uint64_t>(found), size);
      else if (errno != ENXIO)
        return errno;
    }
    missing.push_back({hole, data - hole});
    at = data;
  }
  return ::lseek(fd, 0, SEEK_SET) == 0 ? 0 : errno;
}

std::uint64_t total_length(const std::vector<Range>& ranges) {
  std::uint64_t total = 0;
  for (const Range& range : ranges) total += range.length;
  return total;
}

// Takes the space of the missing stretches ahead, and only theirs: XFS
// counts a reservation over blocks the file has against the free space as
// if they were new.
int take_space_ahead(int fd, const std::vector<Range>& missing) {
  for (const Range& range : missing)
    if (const int error = reserve_file_space(fd, range.start, range.length,
                                             /*unshare=*/false);
        error != 0)
      return error;
  return 0;
}

// Where the system has no call to take space ahead (ext2 and ext3, exFAT),
// the blocks are made by writing them: zeros into the holes, which read as
// zeros already, and past the end, which is cut back where the run fails.
// The old bytes are never touched.
int write_missing_blocks(int fd, const std::vector<Range>& missing) {
  static const char zeros[65536] = {};
  for (const Range& range : missing) {
    std::uint64_t at = range.start;
    const std::uint64_t end = range.start + range.length;
    while (at < end) {
      const std::size_t count = static_cast<std::size_t>(
          std::min<std::uint64_t>(end - at, sizeof zeros));
      const ssize_t written =
          ::pwrite(fd, zeros, count, static_cast<off_t>(at));
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return errno;
      if (written == 0) return EIO;
      at += static_cast<std::uint64_t>(written);
    }
  }
  return 0;
}

// How many of the first `end` bytes of the file are in blocks it has: its
// data, less its holes. The file is left at its start.
std::uint64_t bytes_held_before(int fd, std::uint64_t end) {
  std::uint64_t held = 0;
  off_t at = 0;
  while (static_cast<std::uint64_t>(at) < end) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0 || static_cast<std::uint64_t>(data) >= end) break;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole <= data) break;
    held += std::min(static_cast<std::uint64_t>(hole), end) -
            static_cast<std::uint64_t>(data);
    at = hole;
  }
  ::lseek(fd, 0, SEEK_SET);
  return held;
}

// Compares the space `needed` bytes of new blocks take with what the file
// system says is free, with room for the blocks that list where they are
// (one for every quarter of a block's worth of them, and a few more). One
// that gives no figures (ramfs, some FUSE file systems) cannot be judged,
// and is written as the shell writes it.
int compare_with_free_space(int fd, std::uint64_t needed) {
  struct statvfs space {};
  if (needed == 0 || ::fstatvfs(fd, &space) != 0 || space.f_blocks == 0 ||
      space.f_frsize == 0)
    return 0;
  const std::uint64_t block = space.f_frsize;
  const std::uint64_t blocks = (needed + block - 1) / block;
  const std::uint64_t listing = blocks / std::max<std::uint64_t>(block / 4, 1);
  const std::uint64_t free_blocks =
      ::geteuid() == 0 ? space.f_bfree : space.f_bavail;
  return blocks + listing + 3 > free_blocks ? ENOSPC : 0;
}

// Room made only in part may have taken blocks and lengthened the file,
// and a refused reservation still marks it modified (XFS): its length and
// times are put back as they were, so that a refused run leaves it as it
// found it (where the user may set its times).
void give_back_space_taken(int fd, const struct stat& before) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return;
  if (now.st_blocks <= before.st_blocks && now.st_size == before.st_size &&
      same_time(modified_at(now), modified_at(before)))
    return;
  if (::ftruncate(fd, before.st_size) != 0) return;
  const timespec times[2] = {accessed_at(before), modified_at(before)};
  ::futimens(fd, times);
}

// On a file system that writes blocks over where they are, the room is
// made certain: the missing stretches are given blocks, by the system's
// reservation or else by writing them, after a look at the free space
// that spares a disk too full the blocks written for nothing.
int make_room_in_place(int fd, const struct stat& info, std::uint64_t size) {
  std::vector<Range> missing;
  if (const int error = find_missing_ranges(fd, info, size, missing);
      error != 0)
    return error;
  if (missing.empty()) return 0;
  int error = take_space_ahead(fd, missing);
  if (error == EOPNOTSUPP) {
    error = compare_with_free_space(fd, total_length(missing));
    if (error == 0) error = write_missing_blocks(fd, missing);
  }
  if (error != 0) give_back_space_taken(fd, info);
  return error;
}

}  // namespace

// Only a file system known to write blocks over in place can make the
// room certain. A block that the file system copies on write, or that the
// file shares with another (a copy that shares its source's blocks),
// needs a new block to be written over; one that cannot be judged may.
// Shared blocks are given new ones ahead where the system can.
int reserve_space(int fd, std::uint64_t size, bool only_if_certain) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return 0;
  const Overwriting overwriting = how_blocks_are_written_over(fd, size);
  if (overwriting == Overwriting::in_place)
    return make_room_in_place(fd, info, size);
  if (overwriting == Overwriting::shared_blocks_in_new_ones) {
    const int error = reserve_file_space(fd, 0, size, /*unshare=*/true);
    if (error != EOPNOTSUPP) {
      if (error != 0) give_back_space_taken(fd, info);
      return error;
    }
  }
  if (only_if_certain) return ENOSPC;
  std::uint64_t needed = size;
  if (overwriting == Overwriting::unknown) {
    const std::uint64_t held = bytes_held_before(
        fd, std::min(size, static_cast<std::uint64_t>(info.st_size)));
    needed = size - held;
  }
  return compare_with_free_space(fd, needed);
}

// Devices, pipes and terminals have nothing to cut or write out.
int finish_in_place(int fd, std::uint64_t size) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return 0;
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return errno;
  start_writing_back(fd);
  return 0;
}

bool is_out_of_space(int error) { return error == ENOSPC || error == EDQUOT; }
