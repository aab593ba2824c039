#ifndef ROMLINK_PLATFORM_WIN32_ERRORS_H_
#define ROMLINK_PLATFORM_WIN32_ERRORS_H_

#include <windows.h>

// errno for a Win32 error code, so that every failure is described by
// the C runtime's texts, as the rest of romlink's failures are.
int errno_for(DWORD error);

// errno for the failure of the Win32 call made last on this thread. It
// must be asked at once: the next call may replace what it reports.
int last_error();

#endif  // ROMLINK_PLATFORM_WIN32_ERRORS_H_
