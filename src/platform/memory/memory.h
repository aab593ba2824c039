#ifndef ROMLINK_PLATFORM_MEMORY_MEMORY_H_
#define ROMLINK_PLATFORM_MEMORY_MEMORY_H_

#include <cstddef>

// Room for large byte strings, taken from the system in whole units rather
// than from the heap: growing it never copies the bytes already held, and
// new room is never zero-filled by us. Each system's way is in its
// memory_*.cc; the browser's, from the heap, may copy as it grows. This
// folder includes nothing above it: byte strings are made of it.

// Room comes in multiples of this: the huge-page size where there are
// huge pages, and a multiple of every system's page size.
constexpr std::size_t ROOM_UNIT = std::size_t{2} * 1024 * 1024;

// The most room a block is ever grown to: 2 GiB and a unit, which holds
// the longest byte string and its terminator. Where blocks reserve their
// address space ahead, this is what each reserves.
constexpr std::size_t LONGEST_ROOM = (std::size_t{1} << 31) + ROOM_UNIT;

// A block of `length` bytes, `length` a multiple of ROOM_UNIT, or nullptr
// when there is no such room.
char* map_room(std::size_t length);

// The block grown from `old_length` to `new_length` bytes with its bytes
// kept; it may move. nullptr when there is no such room, the block then
// left as it was.
char* grow_room(char* block, std::size_t old_length, std::size_t new_length);

// Gives the block of `length` bytes back to the system.
void unmap_room(char* block, std::size_t length);

#endif  // ROMLINK_PLATFORM_MEMORY_MEMORY_H_
