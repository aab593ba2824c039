// The checks of system_checks.h where the system has no statx: only what
// stat(2) tells. A locked directory or a mount the checks cannot see
// makes the rename fail, after which the output is written in place.

#include "platform/posix/system_checks.h"

bool is_locked(const ByteString& /*path*/) { return false; }

bool is_mount_point(const ByteString& /*path*/, const struct stat& file,
                    const struct stat& directory) {
  return file.st_dev != directory.st_dev;
}

bool has_unmapped_owner(const struct stat& /*file*/) { return false; }

bool has_same_flags(const ByteString& /*old_path*/, int /*fd*/) { return true; }
