/*
 * Pure decisions on stat results and flags that the caller has gathered; nothing here touches the
 * file system.
 */
#include "platform/posix/replace_rules.h"

bool may_follow_link(const struct stat& directory, const struct stat& link,
                     uid_t user) {
  const bool shared =
      (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == user || link.st_uid == directory.st_uid;
}

bool may_replace(const ReplaceFacts& facts) {
  const struct stat& file = facts.file;
  if (!S_ISREG(file.st_mode) || file.st_nlink != 1 || !facts.user_may_write)
    return false;
  if (facts.directory_locked || facts.file_locked || facts.mount_point ||
      facts.owner_unmapped)
    return false;
  const bool root = facts.user == 0;
  const bool owner = file.st_uid == facts.user;
  if (!root && !(owner && facts.user_in_file_group)) return false;
  // Root gets this far with another user's file but is stopped here: mode 01755 is enough, while
  // the link rule also needs world write.
  const bool sticky = (facts.directory.st_mode & S_ISVTX) != 0;
  return !sticky || owner;
}
