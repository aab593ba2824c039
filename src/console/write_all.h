#ifndef ROMLINK_CONSOLE_WRITE_ALL_H_
#define ROMLINK_CONSOLE_WRITE_ALL_H_

#include <string_view>

// Writes every byte of `bytes` to `fd`, going on after short and
// interrupted writes. On failure returns false with the reason in errno.
bool write_all(int fd, std::string_view bytes);

#endif  // ROMLINK_CONSOLE_WRITE_ALL_H_
