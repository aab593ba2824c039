/*
 * Judges a directory entry from already read mode bits and owners, making no system call.
 */
#include "platform/posix/shared_directory.h"

bool may_follow_or_replace(const struct stat& directory,
                           const struct stat& entry, uid_t user) {
  const bool sticky = (directory.st_mode & S_ISVTX) != 0;
  const bool writable_by_others =
      (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // Mode 01755 or 0777 passes here; 01770 goes on to the owner check.
  if (!sticky || !writable_by_others) return true;
  return entry.st_uid == user || entry.st_uid == directory.st_uid;
}
