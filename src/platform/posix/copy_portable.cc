// copy_file_bytes where the system offers no copy of its own: a plain
// read and write loop.

#include "platform/platform.h"
#include "platform/posix/read_copy.h"

bool copy_file_bytes(int from, std::uint64_t length, int to) {
  return copy_by_reading(from, 0, length, to);
}
