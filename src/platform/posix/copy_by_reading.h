#ifndef ROMLINK_PLATFORM_POSIX_COPY_BY_READING_H_
#define ROMLINK_PLATFORM_POSIX_COPY_BY_READING_H_

#include <cstdint>

// copy_file_bytes (platform.h) with read and write, through one fixed
// buffer: `length` bytes of `from`, from `offset` on. What every POSIX
// system can do, and what the copies inside the kernel fall back to; on
// Linux they seldom reach it, so it is declared here to be tested alone.
// 0 or the error.
int copy_by_reading(int from, std::uint64_t offset, std::uint64_t length,
                    int to);

#endif  // ROMLINK_PLATFORM_POSIX_COPY_BY_READING_H_
