#ifndef ROMLINK_PLATFORM_POSIX_SYSTEM_CHECKS_H_
#define ROMLINK_PLATFORM_POSIX_SYSTEM_CHECKS_H_

#include <sys/stat.h>

#include "byte_string.h"

// What replacing the output must ask of the system beyond stat(2), where
// the system can tell (statx on Linux); elsewhere the answers are the
// safe ones, and a rename the system still refuses is caught afterwards.

// Whether the file or directory `path` (not followed) may not lose or
// change its entries: append-only or immutable.
bool is_locked(const ByteString& path);

// Whether `file`, found at `path` in `directory`, is mounted over its name
// (a bind mount, as containers give their volumes), which no rename can
// replace.
bool is_mount_point(const ByteString& path, const struct stat& file,
                    const struct stat& directory);

// Whether the owner or group of `file` has no id in this user namespace:
// the system shows it as the overflow id, which a new file must not be
// given.
bool has_unmapped_owner(const struct stat& file);

// Whether the new file `fd` carries the same inode flags that the system
// shows (compressed, not to be dumped, ...) as the file `old_path`: a
// write in place keeps them, a new file gets the directory's.
bool has_same_flags(const ByteString& old_path, int fd);

#endif  // ROMLINK_PLATFORM_POSIX_SYSTEM_CHECKS_H_
