#ifndef ROMLINK_PLATFORM_POSIX_SYSTEM_CHECKS_H_
#define ROMLINK_PLATFORM_POSIX_SYSTEM_CHECKS_H_

#include <sys/stat.h>

#include "byte_string.h"

// What replacing the output must ask of the system beyond POSIX, where
// the system can tell (Linux); elsewhere the answers are the safe ones,
// and a rename the system still refuses is caught afterwards.

// Whether the file or directory `path` (not followed) may not lose or
// change its entries or its bytes: append-only, immutable, or sealed by
// fs-verity.
bool is_locked(const ByteString& path);

// Whether `file`, found at `path` in `directory`, is mounted over its name
// (a bind mount, as containers give their volumes), which no rename can
// replace.
bool is_mount_point(const ByteString& path, const struct stat& file,
                    const struct stat& directory);

// Whether `directory` belongs to a process file system (/proc), whose
// links are a process's open descriptors.
bool is_process_directory(const ByteString& path, const struct stat& directory);

// Whether the owner or group of `file` has no id in this user namespace:
// the system shows it as the overflow id, which a new file must not be
// given.
bool has_unmapped_owner(const struct stat& file);

// Gives the new file `fd` the inode flags of the file `old_path` (no
// access time, synchronous, no copy on write, its project, ...), which a
// write in place keeps and a new file gets from its directory instead.
// False when they cannot be read or made the same.
bool copy_flags(const ByteString& old_path, int fd);

// Renames `from` to `to` where nothing is at `to`; fails with EEXIST
// where something is, as a file another user made there meanwhile, which
// a new output must not replace.
bool rename_to_new_name(const ByteString& from, const ByteString& to);

#endif  // ROMLINK_PLATFORM_POSIX_SYSTEM_CHECKS_H_
