#ifndef ROMLINK_PLATFORM_POSIX_SYSTEM_CHECKS_H_
#define ROMLINK_PLATFORM_POSIX_SYSTEM_CHECKS_H_

#include <cstdint>

#include <sys/stat.h>

#include "platform/posix/system_calls.h"

// What replacing the output must ask of the system beyond POSIX, where
// the system can tell (Linux); where a call is lacking (ENOSYS) the
// answers are the safe ones, and a rename the system still refuses is
// caught afterwards. Files are named by a directory held open and a name
// in it; an empty name is the directory itself.

// Whether the file or directory (not followed) may not lose or change its
// entries or its bytes: append-only, immutable, or sealed by fs-verity.
bool is_locked(SystemCalls& calls, int directory, const std::string& name);

// Whether `file`, found as `name` in `directory` (`directory_info`), is
// mounted over its name (a bind mount, as containers give their volumes),
// which no rename can replace.
bool is_mount_point(SystemCalls& calls, int directory, const std::string& name,
                    const struct stat& file, const struct stat& directory_info);

// Whether the directory belongs to a process file system (/proc), whose
// links are a process's open descriptors.
bool is_process_directory(SystemCalls& calls, int directory,
                          const struct stat& directory_info);

// Whether a rename onto an entry whose name differs from it only in case
// may give the entry the new spelling, where the shell's write keeps the
// old one: a case-insensitive file system in FUSE may (exfat-fuse); the
// kernel's own keep the spelling.
bool renames_may_respell(SystemCalls& calls, int directory);

// Whether the owner or group of `file` has no id in this user namespace:
// the system shows it as the overflow id, which a new file must not be
// given.
bool has_unmapped_owner(SystemCalls& calls, const struct stat& file);

// Gives the new file `fd` the inode flags of the old file open as `old`
// (no access time, synchronous, no copy on write, its project, extent
// size hints, ...), which a write in place keeps and a new file gets from
// its directory instead, and reads them back. False when they cannot be
// read or made the same.
bool copy_flags(SystemCalls& calls, int old, int fd);

// Whether the files open as `a` and `b` have the same inode flags, as
// copy_flags gives them.
bool same_flags(SystemCalls& calls, int a, int b);

// Renames `from` to `to` in `directory` where nothing is at `to`; fails
// with EEXIST where something is, as a file another user made there
// meanwhile, which a new output must not replace. 0 or the error.
int rename_to_new_name(SystemCalls& calls, int directory,
                       const std::string& from, const std::string& to);

// Swaps the files `a` and `b` in `directory`, both of which exist, in one
// step. 0, the error, or EINVAL, ENOSYS or EOPNOTSUPP where the file
// system or the system cannot.
int exchange_names(SystemCalls& calls, int directory, const std::string& a,
                   const std::string& b);

// Starts writing the data of the file open as `fd` to the disk, without
// waiting, as ext4 and btrfs do by themselves before a rename replaces a
// file; a swap of two names, or a write over the old bytes, does not have
// them do it (finish_in_place, posix/in_place.h, says why it matters).
void start_writing_back(SystemCalls& calls, int fd);

// How the file system writes over the blocks a file has.
enum class Overwriting {
  in_place,                   // in the same blocks
  shared_blocks_in_new_ones,  // blocks shared with another file get new
                              // ones (a copy sharing its source's, on XFS)
  always_in_new_blocks,       // every block gets a new one (btrfs, ZFS)
  unknown,                    // a file system that cannot be judged (one
                              // over another, over the network, in FUSE)
};

// How the first `end` bytes of the file open as `fd` would be written
// over.
Overwriting how_blocks_are_written_over(SystemCalls& calls, int fd,
                                        std::uint64_t end);

// Takes the space for the `length` bytes at `start` in the regular file
// open as `fd`, keeping its length and bytes, with new blocks for those it
// shares with other files where `unshare`. 0, the error, or EOPNOTSUPP
// where the file system or the system cannot.
int reserve_file_space(SystemCalls& calls, int fd, std::uint64_t start,
                       std::uint64_t length, bool unshare);

#endif  // ROMLINK_PLATFORM_POSIX_SYSTEM_CHECKS_H_
