#ifndef ROMLINK_PLATFORM_POSIX_READ_COPY_H_
#define ROMLINK_PLATFORM_POSIX_READ_COPY_H_

#include <cstdint>

// copy_file_bytes (platform.h) with read and write, through one fixed
// buffer: `length` bytes of `from`, from `offset` on. What every POSIX
// system can do, and what the faster copies fall back to.
bool copy_by_reading(int from, std::uint64_t offset, std::uint64_t length,
                     int to);

#endif  // ROMLINK_PLATFORM_POSIX_READ_COPY_H_
