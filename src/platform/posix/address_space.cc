/*
 * Address space is first mapped with no access, so touching a page faults until it is committed.
 */
#include "platform/address_space.h"

#include <sys/mman.h>

char* reserve_address_space(std::size_t length) {
  void* base =
      ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return base == MAP_FAILED ? nullptr : static_cast<char*>(base);
}

bool commit_address_space(char* at, std::size_t length) {
  // mprotect fails unless `at` lies on a page boundary.
  return ::mprotect(at, length, PROT_READ | PROT_WRITE) == 0;
}

void release_address_space(char* base, std::size_t length) {
  ::munmap(base, length);
}
