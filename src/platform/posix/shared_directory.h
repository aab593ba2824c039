#ifndef ROMLINK_PLATFORM_POSIX_SHARED_DIRECTORY_H_
#define ROMLINK_PLATFORM_POSIX_SHARED_DIRECTORY_H_

#include <sys/stat.h>
#include <sys/types.h>

// In a sticky directory that others may write, such as /tmp, anyone can
// plant a symbolic link or a file under a name another user is about to
// write. Systems that guard against it (Linux's protected_symlinks and
// protected_regular) follow such a link, or open such a file for writing,
// only when it belongs to the user or to the directory's owner. When
// romlink follows links and replaces files by itself, it must allow no
// more than that, whether or not the system's guards are switched on.
//
// Whether `user` may follow the link, or replace the file, `entry` that
// stands in `directory`.
bool may_follow_or_replace(const struct stat& directory,
                           const struct stat& entry, uid_t user);

#endif  // ROMLINK_PLATFORM_POSIX_SHARED_DIRECTORY_H_
