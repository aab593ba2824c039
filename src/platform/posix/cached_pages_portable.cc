// release_cached_pages where the system takes no advice on a file's cache
// (macOS has no posix_fadvise): the cache is freed when the old file goes.

#include "platform/posix/cached_pages.h"

void release_cached_pages(const ByteString& /*path*/,
                          const struct stat& /*expected*/) {}
