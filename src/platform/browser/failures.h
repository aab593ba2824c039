#ifndef ROMLINK_PLATFORM_BROWSER_FAILURES_H_
#define ROMLINK_PLATFORM_BROWSER_FAILURES_H_

#include <cerrno>

#include "platform/platform.h"

// JavaScript knows nothing of the C library's error numbers, so the calls
// of system.js fail with negative numbers of their own, which stand for
// error numbers here. This list is the only place either side learns them
// from: the build makes it system.js's romlinkFailures, by name.
struct BrowserFailure {
  const char* name;  // as system.js writes it: romlinkFailures.NAME
  int result;        // what the failing call returns
  int error;         // the error number it stands for
};

// The build reads these entries line by line, so each keeps to one line
// of exactly this form.
inline constexpr BrowserFailure BROWSER_FAILURES[] = {
    {"NO_SUCH_FILE", -2, ENOENT},
    {"UNREADABLE", -3, EIO},  // the browser can no longer read the file
    {"SOURCE_SHORTENED", -4, SOURCE_ENDED_EARLY},
    {"BAD_DESCRIPTOR", -9, EBADF},
};

// The error a call's result stands for, 0 for one that is no failure. A
// negative number missing from the list is still a failure, of reading or
// writing.
constexpr int error_of(int result) {
  if (result >= 0) return 0;
  for (const BrowserFailure& failure : BROWSER_FAILURES)
    if (failure.result == result) return failure.error;
  return EIO;
}

#endif  // ROMLINK_PLATFORM_BROWSER_FAILURES_H_
