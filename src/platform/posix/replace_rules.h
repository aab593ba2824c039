#ifndef ROMLINK_PLATFORM_POSIX_REPLACE_RULES_H_
#define ROMLINK_PLATFORM_POSIX_REPLACE_RULES_H_

#include <sys/stat.h>
#include <sys/types.h>

// When romlink follows an output's symbolic links and replaces its file
// by itself, it must end with what the system's own open and write would
// leave, and allow nothing that they would refuse. These are the rules it
// applies before anything is written; where one says no, the output is
// opened in place and the system applies its own.

// Whether `user` may follow, by itself, the link `link` in `directory`.
// In a sticky directory that everyone may write, such as /tmp, anyone can
// plant a link under a name another user is about to write; systems that
// guard against it (Linux's fs.protected_symlinks) follow such a link only
// when it belongs to the user or to the directory's owner. Elsewhere the
// system follows every link, and so does romlink.
bool may_follow_link(const struct stat& directory, const struct stat& link,
                     uid_t user);

// What decides whether an existing file may be replaced by a new one.
struct ReplaceFacts {
  struct stat directory {};         // the directory that holds the file
  struct stat file {};              // the file, not followed
  uid_t user = 0;                   // the effective user
  bool user_in_file_group = false;  // the file's group is one of the user's
  bool user_may_write = false;      // the file, as an open would judge
  bool directory_locked = false;    // append-only or immutable
  bool file_locked = false;         // append-only or immutable
  bool mount_point = false;     // a file mounted over the name (a bind mount)
  bool owner_unmapped = false;  // the owner or group has no user-namespace id
};

// Whether a new file may take the place of the file `facts` describe: it
// is a regular file with no other name, the user may write it, a new
// file can be given its owner and group, and the directory lets the user
// rename over it. Root can give a file to anyone; anyone else only keeps
// their own file, in one of their groups. In a sticky directory only the
// file's owner (or the directory's, or root) may replace it; romlink
// replaces only the user's own file there, since the system may refuse to
// open anyone else's for writing (fs.protected_regular) and must then be
// the one to say so.
bool may_replace(const ReplaceFacts& facts);

#endif  // ROMLINK_PLATFORM_POSIX_REPLACE_RULES_H_
