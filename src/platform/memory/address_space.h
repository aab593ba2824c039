#ifndef ROMLINK_PLATFORM_MEMORY_ADDRESS_SPACE_H_
#define ROMLINK_PLATFORM_MEMORY_ADDRESS_SPACE_H_

#include <cstddef>

// Address space set aside with no memory behind it, and memory put behind
// parts of it later: what reserved room (memory_reserve.cc) is made of.
// mmap and mprotect on POSIX systems (memory_posix.cc), VirtualAlloc on
// Windows (memory_win32.cc). Every address and length is a multiple of the
// system's page size.

// A range of `length` bytes nobody else will be given, none of it usable
// yet; nullptr when there is no such range.
char* reserve_address_space(std::size_t length);

// Makes `length` bytes from `at`, inside a reserved range, readable and
// writable; false when there is no memory for them.
bool commit_address_space(char* at, std::size_t length);

// Gives back a whole reserved range.
void release_address_space(char* base, std::size_t length);

#endif  // ROMLINK_PLATFORM_MEMORY_ADDRESS_SPACE_H_
