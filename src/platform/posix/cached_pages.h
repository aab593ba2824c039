#ifndef ROMLINK_PLATFORM_POSIX_CACHED_PAGES_H_
#define ROMLINK_PLATFORM_POSIX_CACHED_PAGES_H_

#include <sys/stat.h>

#include "byte_string.h"

// Tells the system that what it caches of the regular file `path`, the
// file `expected` describes, will not be read again, so that it may free
// that memory at once. A hint: where the system takes none, or the file is
// no longer that one, nothing happens, and errno is kept.
void release_cached_pages(const ByteString& path, const struct stat& expected);

#endif  // ROMLINK_PLATFORM_POSIX_CACHED_PAGES_H_
