// The POSIX in-place calls (in_place.h): the output opened as the shell
// opens it, and its room made certain before any old byte is written
// over, from the blocks it has or space taken ahead, or at least compared
// with the free space.

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <ctime>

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

StepResult open_in_place(const ByteString& path, int& fd) {
  return open_in_place_at(AT_FDCWD, path.c_str(), fd);
}

namespace {

// Whether the image fits in the blocks the file has already, written over
// where they are: it is no longer than the file, which has no hole before
// the image's end. The file is left at its start.
int fits_in_own_blocks(int fd, const struct stat& info, std::uint64_t size,
                       bool& fits) {
  fits = false;
  if (size > static_cast<std::uint64_t>(info.st_size)) return 0;
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  fits = hole >= 0 && static_cast<std::uint64_t>(hole) >= size;
  return ::lseek(fd, 0, SEEK_SET) == 0 ? 0 : errno;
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

// A reservation refused partway may have taken blocks beyond the end: they
// are given back, and the file's times put back as they were, so that a
// refused run leaves it as it found it (where the user may set its times).
void give_back_space_taken(int fd, const struct stat& before) {
  struct stat now {};
  if (::fstat(fd, &now) != 0 || now.st_blocks <= before.st_blocks) return;
  if (::ftruncate(fd, before.st_size) != 0) return;
  const timespec times[2] = {accessed_at(before), modified_at(before)};
  ::futimens(fd, times);
}

}  // namespace

// Where the file's own blocks do not do, the space is taken ahead. Only the
// system's own reservation, on a file system known to write blocks over in
// place, is certain. A block that the file system copies on write, or that
// the file shares with another (a copy that shares its source's blocks),
// needs a new block to be written over; one that cannot be judged may.
// Where nothing is certain, the free space is compared with what the image
// needs, unless only certainty will do.
int reserve_space(int fd, std::uint64_t size, bool only_if_certain) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return 0;
  const Overwriting overwriting = how_blocks_are_written_over(fd, size);
  if (overwriting == Overwriting::in_place) {
    bool fits = false;
    if (const int error = fits_in_own_blocks(fd, info, size, fits); error != 0)
      return error;
    if (fits) return 0;
  }
  if (overwriting == Overwriting::in_place ||
      overwriting == Overwriting::shared_blocks_in_new_ones) {
    const int error = reserve_file_space(
        fd, size, overwriting == Overwriting::shared_blocks_in_new_ones);
    if (error != EOPNOTSUPP) {
      if (error != 0) give_back_space_taken(fd, info);
      return error;
    }
  }
  if (only_if_certain) return ENOSPC;
  std::uint64_t needed = size;
  if (overwriting == Overwriting::in_place ||
      overwriting == Overwriting::unknown) {
    const std::uint64_t held = bytes_held_before(
        fd, std::min(size, static_cast<std::uint64_t>(info.st_size)));
    needed = size - held;
  }
  return compare_with_free_space(fd, needed);
}

// Devices, pipes and terminals have nothing to cut.
int cut_to_length(int fd, std::uint64_t size) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return 0;
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

bool is_out_of_space(int error) { return error == ENOSPC || error == EDQUOT; }
