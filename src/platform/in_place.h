#ifndef ROMLINK_PLATFORM_IN_PLACE_H_
#define ROMLINK_PLATFORM_IN_PLACE_H_

#include <cstdint>

#include "byte_string.h"

// Writing the output in place, as the shell would, on every system; but
// the old bytes are overwritten only once the image's space is certain,
// and the file is cut to length at the end instead of emptied first.
// Each gives 0 or the error; failures say exactly what the system said.

// Opens `path` itself for writing, created where it does not exist, but
// not emptied, at its start. The descriptor, or -1 with `error` set.
int open_in_place(const ByteString& path, int& error);

// Makes certain the file open as `fd` has room for `size` bytes from its
// start without losing a byte of what it holds: on most file systems the
// space is taken now; where it cannot be, it is compared with the free
// space. Devices and pipes need none.
int reserve_space(int fd, std::uint64_t size);

// Cuts the file open as `fd` to `size` bytes, where it is one that can be.
int cut_to_length(int fd, std::uint64_t size);

// Gives back the space taken ahead beyond the end of the file open as
// `fd`, where a write in place ended early. 0 or the error.
int release_space_beyond_end(int fd);

int close_file(int fd);

// Whether `error` says the file system ran out of space for the user.
bool is_out_of_space(int error);

#endif  // ROMLINK_PLATFORM_IN_PLACE_H_
