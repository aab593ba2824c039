// Room on POSIX systems. On Linux, mremap moves page tables instead of
// bytes, and the blocks are whole huge pages, which on the machines
// measured cost less to touch than the many ordinary pages they stand
// for. Elsewhere, reserved room (memory_reserve.cc) is made of address
// space taken with mmap and made usable with mprotect.

#include <sys/mman.h>

#include "platform/memory/address_space.h"
#include "platform/memory/memory.h"

#if ROMLINK_HAVE_MREMAP

namespace {

// Only a hint: where the system cannot or will not use huge pages, the
// block works the same with ordinary ones, so the result is not checked.
char* with_huge_pages(void* block, std::size_t length) {
  if (block == MAP_FAILED) return nullptr;
  ::madvise(block, length, MADV_HUGEPAGE);
  return static_cast<char*>(block);
}

}  // namespace

char* map_room(std::size_t length) {
  return with_huge_pages(::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0),
                         length);
}

char* grow_room(char* block, std::size_t old_length, std::size_t new_length) {
  return with_huge_pages(
      ::mremap(block, old_length, new_length, MREMAP_MAYMOVE), new_length);
}

void unmap_room(char* block, std::size_t length) { ::munmap(block, length); }

#else

char* reserve_address_space(std::size_t length) {
  void* base =
      ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return base == MAP_FAILED ? nullptr : static_cast<char*>(base);
}

bool commit_address_space(char* at, std::size_t length) {
  return ::mprotect(at, length, PROT_READ | PROT_WRITE) == 0;
}

void release_address_space(char* base, std::size_t length) {
  ::munmap(base, length);
}

#endif
