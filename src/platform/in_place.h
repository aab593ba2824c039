#ifndef ROMLINK_PLATFORM_IN_PLACE_H_
#define ROMLINK_PLATFORM_IN_PLACE_H_

#include <cstdint>

#include "byte_string.h"

// Writing the output in place, as the shell would, on every system; but
// the old bytes are overwritten only once the image's space is certain,
// and the file is cut to length at the end instead of emptied first.
// Each gives 0 or the error; failures say exactly what the system said.

// Opens `path` itself for writing, into `fd`, created where it does not
// exist, but not emptied, at its start.
int open_in_place(const ByteString& path, int& fd);

// Makes certain the file open as `fd` has room for `size` bytes from its
// start without losing a byte of what it holds: the blocks it has, or
// space taken now, on a file system where that is certain. Elsewhere the
// free space is compared with what the image needs, which is not certain:
// where `only_if_certain`, that fails with ENOSPC. A refusal leaves the
// file as it was. Devices and pipes need no room.
int reserve_space(int fd, std::uint64_t size, bool only_if_certain);

// Cuts the file open as `fd` to `size` bytes, where it is one that can be.
int cut_to_length(int fd, std::uint64_t size);

// Whether `error` says the file system ran out of space for the user.
bool is_out_of_space(int error);

#endif  // ROMLINK_PLATFORM_IN_PLACE_H_
