// The POSIX in-place steps (posix/in_place.h), over the system's calls.

#include "platform/posix/in_place.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/output_system.h"
#include "platform/posix/stat_times.h"
#include "platform/posix/system_checks.h"

namespace {

StepResult failed(int error) { return {Step::failed, error}; }

// The same file, with the same links, and nothing about it changed
// between the two looks.
bool unchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_nlink == b.st_nlink && same_time(changed_at(a), changed_at(b));
}

}  // namespace

// flock, not fcntl's record locks: those are the process's, and closing
// any descriptor of the file (a part read from the output itself) would
// let go of them. A lock another holds is refused with EWOULDBLOCK, or,
// by SMB (the kernel's cifs client), with EACCES; any other refusal says
// the file system has no locks.
StepResult take_turn(SystemCalls& calls, int fd, int wait_ms) {
  struct stat info {};
  if (const int error = calls.stat(fd, info); error != 0) return failed(error);
  if (!S_ISREG(info.st_mode)) return {};
  long pause_ns = 1000000;
  for (long waited_ns = 0;;) {
    const int error = calls.lock(fd);
    if (error == 0) return {};
    if (error != EWOULDBLOCK && error != EACCES && error != EINTR) return {};
    if (waited_ns >= static_cast<long>(wait_ms) * 1000000) return failed(EBUSY);
    calls.sleep(pause_ns);
    waited_ns += pause_ns;
    pause_ns = std::min(pause_ns * 2, 50000000L);
  }
}

// Another run may have written the file while this one waited, or put
// a new file in its place: what is at the name is then planned for anew.
StepResult open_in_place_at(SystemCalls& calls, int directory,
                            const std::string& name, int& fd) {
  if (const int error = calls.open_at(directory, name,
                                      O_WRONLY | O_CREAT | O_CLOEXEC, 0777, fd);
      error != 0) {
    fd = -1;
    return failed(error);
  }
  struct stat opened {};
  struct stat now {};
  struct stat at_name {};
  StepResult result;
  if (const int error = calls.stat(fd, opened); error != 0)
    result = failed(error);
  if (result.step == Step::done)
    result = take_turn(calls, fd, WAIT_FOR_TURN_MS);
  if (result.step == Step::done) {
    if (const int error = calls.stat(fd, now); error != 0)
      result = failed(error);
  }
  if (result.step == Step::done && S_ISREG(now.st_mode) &&
      !(calls.stat_at(directory, name, true, at_name) == 0 &&
        unchanged(now, opened) && unchanged(at_name, now)))
    result = {Step::changed, 0};
  if (result.step != Step::done) {
    calls.close(fd);
    fd = -1;
  }
  return result;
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
// after freeing its blocks.
int find_missing_ranges(SystemCalls& calls, int fd, const struct stat& info,
                        std::uint64_t size, std::vector<Range>& missing) {
  const auto length = static_cast<std::uint64_t>(info.st_size);
  std::uint64_t at = 0;
  while (at < size) {
    std::uint64_t hole = at;
    if (at < length) {
      if (const int error = calls.seek(fd, at, SeekFrom::hole, hole);
          error != 0)
        return error;
      if (hole >= size) break;
    }
    std::uint64_t data = size;
    if (hole < length) {
      std::uint64_t found = 0;
      const int error = calls.seek(fd, hole, SeekFrom::data, found);
      if (error == 0)
        data = std::min(found, size);
      else if (error != ENXIO)
        return error;
    }
    missing.push_back({hole, data - hole});
    at = data;
  }
  return 0;
}

std::uint64_t total_length(const std::vector<Range>& ranges) {
  std::uint64_t total = 0;
  for (const Range& range : ranges) total += range.length;
  return total;
}

// Takes the space of the missing stretches ahead, and only theirs: XFS
// counts a reservation over blocks the file has against the free space as
// if they were new.
int take_space_ahead(SystemCalls& calls, int fd,
                     const std::vector<Range>& missing) {
  for (const Range& range : missing)
    if (const int error = reserve_file_space(calls, fd, range.start,
                                             range.length, /*unshare=*/false);
        error != 0)
      return error;
  return 0;
}

// Where the system has no call to take space ahead (ext2 and ext3, exFAT),
// the blocks are made by writing them: zeros into the holes, which read as
// zeros already, and past the end, which is cut back where the run fails.
// The old bytes are never touched.
int write_missing_blocks(SystemCalls& calls, int fd,
                         const std::vector<Range>& missing) {
  static const char zeros[65536] = {};
  for (const Range& range : missing) {
    std::uint64_t at = range.start;
    const std::uint64_t end = range.start + range.length;
    while (at < end) {
      const auto count = static_cast<std::size_t>(
          std::min<std::uint64_t>(end - at, sizeof zeros));
      std::size_t written = 0;
      const int error = calls.write_at(fd, zeros, count, at, written);
      if (error == EINTR) continue;
      if (error != 0) return error;
      if (written == 0) return EIO;
      at += written;
    }
  }
  return 0;
}

// How many of the first `end` bytes of the file are in blocks it has: its
// data, less its holes.
std::uint64_t bytes_held_before(SystemCalls& calls, int fd, std::uint64_t end) {
  std::uint64_t held = 0;
  std::uint64_t at = 0;
  while (at < end) {
    std::uint64_t data = 0;
    std::uint64_t hole = 0;
    if (calls.seek(fd, at, SeekFrom::data, data) != 0 || data >= end ||
        calls.seek(fd, data, SeekFrom::hole, hole) != 0 || hole <= data)
      break;
    held += std::min(hole, end) - data;
    at = hole;
  }
  return held;
}

// Compares the space `needed` bytes of new blocks take with what the file
// system says is free, with room for the blocks that list where they are
// (one for every quarter of a block's worth of them, and a few more). One
// that gives no figures (ramfs, some FUSE file systems) cannot be judged,
// and is written as the shell writes it.
int compare_with_free_space(SystemCalls& calls, int fd, std::uint64_t needed) {
  SpaceFigures space;
  if (needed == 0 || calls.space(fd, space) != 0 || space.blocks == 0 ||
      space.block_size == 0)
    return 0;
  const std::uint64_t block = space.block_size;
  const std::uint64_t blocks = (needed + block - 1) / block;
  const std::uint64_t listing = blocks / std::max<std::uint64_t>(block / 4, 1);
  const std::uint64_t free_blocks =
      calls.effective_user() == 0 ? space.free_blocks : space.available_blocks;
  return blocks + listing + 3 > free_blocks ? ENOSPC : 0;
}

// Room made only in part may have taken blocks and lengthened the file,
// and a refused reservation still marks it modified (XFS): its length and
// times are put back as they were, so that a refused run leaves it as it
// found it (where the user may set its times).
void give_back_space_taken(SystemCalls& calls, int fd,
                           const struct stat& before) {
  struct stat now {};
  if (calls.stat(fd, now) != 0) return;
  if (now.st_blocks <= before.st_blocks && now.st_size == before.st_size &&
      same_time(modified_at(now), modified_at(before)))
    return;
  if (calls.truncate(fd, static_cast<std::uint64_t>(before.st_size)) != 0)
    return;
  calls.set_times(fd, accessed_at(before), modified_at(before));
}

// On a file system that writes blocks over where they are, the room is
// made certain: the missing stretches are given blocks, by the system's
// reservation or else by writing them, after a look at the free space
// that spares a disk too full the blocks written for nothing.
int make_room_in_place(SystemCalls& calls, int fd, const struct stat& info,
                       std::uint64_t size) {
  std::vector<Range> missing;
  if (const int error = find_missing_ranges(calls, fd, info, size, missing);
      error != 0)
    return error;
  if (missing.empty()) return 0;
  int error = take_space_ahead(calls, fd, missing);
  if (error == EOPNOTSUPP) {
    error = compare_with_free_space(calls, fd, total_length(missing));
    if (error == 0) error = write_missing_blocks(calls, fd, missing);
  }
  if (error != 0) give_back_space_taken(calls, fd, info);
  return error;
}

int room_for(SystemCalls& calls, int fd, const struct stat& info,
             std::uint64_t size, bool only_if_certain) {
  const Overwriting overwriting = how_blocks_are_written_over(calls, fd, size);
  if (overwriting == Overwriting::in_place)
    return make_room_in_place(calls, fd, info, size);
  if (overwriting == Overwriting::shared_blocks_in_new_ones) {
    const int error = reserve_file_space(calls, fd, 0, size, /*unshare=*/true);
    if (error != EOPNOTSUPP) {
      if (error != 0) give_back_space_taken(calls, fd, info);
      return error;
    }
  }
  if (only_if_certain) return ENOSPC;
  std::uint64_t needed = size;
  if (overwriting == Overwriting::unknown) {
    const std::uint64_t held = bytes_held_before(
        calls, fd, std::min(size, static_cast<std::uint64_t>(info.st_size)));
    needed = size - held;
  }
  return compare_with_free_space(calls, fd, needed);
}

}  // namespace

// Only a file system known to write blocks over in place can make the
// room certain. A block that the file system copies on write, or that the
// file shares with another (a copy that shares its source's blocks),
// needs a new block to be written over; one that cannot be judged may.
// Shared blocks are given new ones ahead where the system can.
// The looks for holes move the file's position: the image is written from
// its start.
StepResult reserve_space(SystemCalls& calls, int fd, std::uint64_t size,
                         bool only_if_certain) {
  struct stat info {};
  if (const int error = calls.stat(fd, info); error != 0) return failed(error);
  if (!S_ISREG(info.st_mode)) return {};
  int error = room_for(calls, fd, info, size, only_if_certain);
  std::uint64_t start = 0;
  if (error == 0) error = calls.seek(fd, 0, SeekFrom::start, start);
  return {error == 0 ? Step::done : Step::failed, error};
}

// Devices, pipes and terminals have nothing to cut or write out.
StepResult finish_in_place(SystemCalls& calls, int fd, std::uint64_t size) {
  struct stat info {};
  if (const int error = calls.stat(fd, info); error != 0) return failed(error);
  if (!S_ISREG(info.st_mode)) return {};
  if (const int error = calls.truncate(fd, size); error != 0)
    return failed(error);
  start_writing_back(calls, fd);
  return {};
}

bool is_out_of_space(int error) { return error == ENOSPC || error == EDQUOT; }
