#ifndef ROMLINK_PLATFORM_WIN32_SIGNAL_CLEANUP_H_
#define ROMLINK_PLATFORM_WIN32_SIGNAL_CLEANUP_H_

#include <string>

// Ctrl-C, Ctrl-Break and closing the console must not leave a temporary
// file behind. These note the one file to remove first; the process then
// ends as the event would have ended it. Process-wide: one file at a time.

// From now until forget_removal_on_signal, `path` is removed when such an
// event arrives.
void remove_on_signal(const std::wstring& path);
void forget_removal_on_signal();

#endif  // ROMLINK_PLATFORM_WIN32_SIGNAL_CLEANUP_H_
