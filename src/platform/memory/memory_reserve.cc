// Room where the system cannot remap a block to a new size
// (ROMLINK_HAVE_MREMAP says whether it can): each block reserves the
// address space of the longest byte string once and commits it as it
// grows, so it never moves and nothing is copied. Untouched room costs
// address space only.
//
// Where address space is short (a process under an address-space limit),
// a block reserves only what it holds and moves when it grows, as heap
// blocks do. A header page before each block records which it is.

#include <algorithm>
#include <cstring>

#include "platform/memory/address_space.h"
#include "platform/memory/memory.h"

#if !ROMLINK_HAVE_MREMAP

namespace {

// A whole page on every system, in front of each block.
constexpr std::size_t HEADER_LENGTH = std::size_t{64} * 1024;

// The bytes of address space reserved after the header of `block`.
std::size_t reserved_for(const char* block) {
  std::size_t reserved = 0;
  std::memcpy(&reserved, block - HEADER_LENGTH, sizeof reserved);
  return reserved;
}

char* reserve_room(std::size_t reserved, std::size_t length) {
  char* base = reserve_address_space(HEADER_LENGTH + reserved);
  if (base == nullptr) return nullptr;
  if (!commit_address_space(base, HEADER_LENGTH + length)) {
    release_address_space(base, HEADER_LENGTH + reserved);
    return nullptr;
  }
  std::memcpy(base, &reserved, sizeof reserved);
  return base + HEADER_LENGTH;
}

}  // namespace

char* map_room(std::size_t length) {
  char* block = reserve_room(std::max(length, LONGEST_ROOM), length);
  return block != nullptr ? block : reserve_room(length, length);
}

char* grow_room(char* block, std::size_t old_length, std::size_t new_length) {
  if (new_length <= reserved_for(block))
    return commit_address_space(block + old_length, new_length - old_length)
               ? block
               : nullptr;
  char* moved = map_room(new_length);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, old_length);
  unmap_room(block, old_length);
  return moved;
}

void unmap_room(char* block, std::size_t /*length*/) {
  release_address_space(block - HEADER_LENGTH,
                        HEADER_LENGTH + reserved_for(block));
}

#endif
