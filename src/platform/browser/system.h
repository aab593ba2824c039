#ifndef ROMLINK_PLATFORM_BROWSER_SYSTEM_H_
#define ROMLINK_PLATFORM_BROWSER_SYSTEM_H_

#include <cstddef>

#include "platform/browser/failures.h"

// The calls system.js provides. Those that give an int fail with the
// result of one of the BROWSER_FAILURES (failures.h), which error_of
// turns into its error number.
extern "C" {
int romlink_open_input(const char* path);
int romlink_open_output(const char* path);
int romlink_read(int fd, char* buffer, std::size_t room);
int romlink_write(int fd, const char* bytes, std::size_t length);
double romlink_size(int fd);
int romlink_copy(int from, double length, int to);
bool romlink_same_file(int a, int b);
int romlink_close(int fd);
// Hands the page a failure (platform.h's Failure): the kind as protocol.js
// names it, the error in words.
void romlink_report_failure(const char* kind, const char* option, double line,
                            int first_offset, int second_offset,
                            const char* error);
}

// The descriptor an opening call gave goes to `fd`, or -1 where it failed,
// so that a failed open leaves no number that looks like a file.
inline int take_descriptor(int result, int& fd) {
  const int error = error_of(result);
  fd = error == 0 ? result : -1;
  return error;
}

#endif  // ROMLINK_PLATFORM_BROWSER_SYSTEM_H_
