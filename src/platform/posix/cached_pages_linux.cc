// release_cached_pages on Linux: POSIX_FADV_DONTNEED frees the file's clean
// cached pages at once. Written new beside a file of the same size, an
// output would otherwise need twice its size in cache until the rename
// frees the old pages, and where memory is short the system would take the
// difference from other files' caches.

#include <fcntl.h>
#include <unistd.h>

#include "platform/keep_errno.h"
#include "platform/posix/cached_pages.h"

void release_cached_pages(const ByteString& path, const struct stat& expected) {
  const KeepErrno keep;
  // Whatever may have taken the name meanwhile, opening it must neither
  // follow a link nor wait for a writer.
  const int fd = ::open(
      path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      info.st_dev == expected.st_dev && info.st_ino == expected.st_ino)
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}
