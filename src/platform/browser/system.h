#ifndef ROMLINK_PLATFORM_BROWSER_SYSTEM_H_
#define ROMLINK_PLATFORM_BROWSER_SYSTEM_H_

#include <cstddef>

// The calls system.js provides. Each gives a negative BrowserFailure on
// failure.
extern "C" {
int romlink_open_input(const char* path);
int romlink_open_output(const char* path);
int romlink_read(int fd, char* buffer, std::size_t room);
int romlink_write(int fd, const char* bytes, std::size_t length);
double romlink_size(int fd);
int romlink_copy(int from, double length, int to);
bool romlink_same_file(int a, int b);
int romlink_close(int fd);
}

// Sets errno for the failure `result` (a negative return of the calls
// above) and gives false; gives true for anything else.
bool succeeded(int result);

#endif  // ROMLINK_PLATFORM_BROWSER_SYSTEM_H_
