#ifndef ROMLINK_PLATFORM_KEEP_ERRNO_H_
#define ROMLINK_PLATFORM_KEEP_ERRNO_H_

#include <cerrno>

// Puts errno back, when it goes out of scope, as it was when it was made.
// Error lines describe the last failure that matters; clean-up after it,
// console writes and questions asked of the system in between must not
// replace it.
struct KeepErrno {
  KeepErrno() = default;
  KeepErrno(const KeepErrno&) = delete;
  KeepErrno& operator=(const KeepErrno&) = delete;
  ~KeepErrno() { errno = saved; }

  const int saved = errno;
};

#endif  // ROMLINK_PLATFORM_KEEP_ERRNO_H_
