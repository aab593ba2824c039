// Reserved room (memory_reserve.cc) on Windows: address space reserved
// and committed with VirtualAlloc.

#include <windows.h>

#include "platform/memory/address_space.h"

char* reserve_address_space(std::size_t length) {
  return static_cast<char*>(
      ::VirtualAlloc(nullptr, length, MEM_RESERVE, PAGE_NOACCESS));
}

bool commit_address_space(char* at, std::size_t length) {
  return ::VirtualAlloc(at, length, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void release_address_space(char* base, std::size_t /*length*/) {
  ::VirtualFree(base, 0, MEM_RELEASE);
}
