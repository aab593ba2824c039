#ifndef ROMLINK_PLATFORM_POSIX_ATTRIBUTES_H_
#define ROMLINK_PLATFORM_POSIX_ATTRIBUTES_H_

#include "platform/posix/system_calls.h"

// Makes the extended attributes of the new file open as `fd` the same as
// those of the old file open as `old`: each of the old file's is set, each
// the new file has besides (an access list inherited from the directory,
// say) is removed, and then all are read back. Linux keeps a file's access
// control list as one of them, so it is copied too. File capabilities are
// left out: a write removes them. False when the two cannot be made the
// same, or the old file's cannot all be read; the output is then written
// in place.
bool copy_attributes(SystemCalls& calls, int old, int fd);

// Whether the files open as `old` and `fd` have the same attributes, with
// the same values, but for those a write removes.
bool same_attributes(SystemCalls& calls, int old, int fd);

// Whether copy_attributes can ever succeed here, asked of the file or
// directory open as `fd`: where the system has no attribute calls, nothing
// can be told of an old file's access list, and an existing output is
// written in place without a new file being tried.
bool can_copy_attributes(SystemCalls& calls, int fd);

#endif  // ROMLINK_PLATFORM_POSIX_ATTRIBUTES_H_
