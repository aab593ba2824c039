#ifndef ROMLINK_PLATFORM_PLATFORM_H_
#define ROMLINK_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <string_view>

#include "byte_string.h"

// Everything romlink asks of the operating system, besides memory
// (memory.h) and the output file (output_file.h). Each function has a
// POSIX version in posix/ and a Win32 version in win32/, and CMake builds
// one of them, so nothing above this layer knows which system it runs on.
//
// Files are descriptors: the system's own on POSIX, the C runtime's in
// binary mode on Windows. File names are UTF-8 byte strings on every
// system. Every failure leaves its reason in errno.

// The console channels. Their line ends are the system's own: a newline
// written to them arrives as CR LF on Windows.
constexpr int STANDARD_OUTPUT = 1;
constexpr int STANDARD_ERROR = 2;

// Opens `path` for reading raw bytes. A name that is empty or cannot be
// opened gives -1 with the reason in errno; a successful open leaves errno
// as it was.
int open_for_reading(const ByteString& path);

// Reads up to `room` bytes into `buffer`, going on after interruptions.
// Gives the count, 0 at the end of the file, or -1 with errno.
std::ptrdiff_t read_some(int fd, char* buffer, std::size_t room);

// Writes every byte of `bytes` to `fd`, going on after short and
// interrupted writes. On failure returns false with the reason in errno.
bool write_all(int fd, std::string_view bytes);

// Closes `fd`, leaving errno as it was.
void close_keeping_errno(int fd);

// The system's own description of an error number.
const char* describe_error(int error);

// A failed write must be reported, not kill the process: a reader that
// goes away costs the progress lines, not the build, and an output file
// cut short by a file-size limit gets its error line and status 1. Where
// such writes raise signals (SIGPIPE, SIGXFSZ), they are ignored.
void ignore_write_signals();

#endif  // ROMLINK_PLATFORM_PLATFORM_H_
