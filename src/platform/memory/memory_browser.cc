// Room in the browser: WebAssembly memory only grows, and nothing maps or
// reserves address space, so blocks come from the heap. Only the ROM image
// and the patch list's lines are held here; parts are never read.

#include <cstdlib>

#include "platform/memory/memory.h"

char* map_room(std::size_t length) {
  return static_cast<char*>(std::malloc(length));
}

char* grow_room(char* block, std::size_t /*old_length*/,
                std::size_t new_length) {
  return static_cast<char*>(std::realloc(block, new_length));
}

void unmap_room(char* block, std::size_t /*length*/) { std::free(block); }
