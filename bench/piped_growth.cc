// Reads standard input to its end as romlink reads a part that comes
// through a pipe, growing its buffer in one of several ways, and prints
// how that ended, the time it took and the process's peak resident memory.
// It weighs romlink's own allocator, which maps memory from the system,
// against the standard containers on the same input.
//
// Usage: piped_growth METHOD [CAP_MIB]   (Linux only)
//   METHOD  remap    romlink's Linux allocator: whole 2 MiB units, huge
//                    pages asked for, grown by mremap, never copied
//           remap-4k the same without asking for huge pages
//           reserve  romlink's allocator elsewhere: the address space of
//                    the longest part reserved once, committed as it fills
//           vector   a std::vector<char>, resized before each read
//           unique   a std::unique_ptr<char[]> left unfilled, copied into
//                    a block twice its size when full
//           realloc  a block from std::realloc
//   CAP_MIB  an address-space limit (RLIMIT_AS) to run under
// Prints: METHOD OUTCOME BYTES SECONDS CPU_SECONDS PEAK_KIB, OUTCOME one
// of whole, over_limit, out_of_memory, read_error. SECONDS is the wall time
// of the read and the release; CPU_SECONDS is the process's own, which a
// busy machine disturbs less.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// As romlink: the longest part, the first read, and the unit its
// allocator maps in.
constexpr std::size_t MAX_IMAGE_LENGTH = 2147483647;
constexpr std::size_t FIRST_READ_SIZE = std::size_t{64} * 1024;
constexpr std::size_t ROOM_UNIT = std::size_t{2} * 1024 * 1024;
constexpr std::size_t LONGEST_ROOM = (std::size_t{1} << 31) + ROOM_UNIT;
constexpr std::size_t HEADER_LENGTH = std::size_t{64} * 1024;

std::size_t whole_units(std::size_t length) {
  return (length + ROOM_UNIT - 1) & ~(ROOM_UNIT - 1);
}

// Each buffer gives room for at least `capacity` bytes and a terminator,
// keeping the first `kept` bytes, or throws std::bad_alloc.

template <bool HUGE_PAGES>
struct RemappedRoom {
  char* bytes = nullptr;
  std::size_t room = 0;

  void grow(std::size_t capacity, std::size_t /*kept*/) {
    const std::size_t new_room = whole_units(capacity + 1);
    void* block = bytes == nullptr
                      ? ::mmap(nullptr, new_room, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : ::mremap(bytes, room, new_room, MREMAP_MAYMOVE);
    if (block == MAP_FAILED) throw std::bad_alloc();
    if (HUGE_PAGES) ::madvise(block, new_room, MADV_HUGEPAGE);
    bytes = static_cast<char*>(block);
    room = new_room;
  }
  std::size_t capacity() const { return room == 0 ? 0 : room - 1; }
  char* data() const { return bytes; }
  void release() {
    if (bytes != nullptr) ::munmap(bytes, room);
    bytes = nullptr;
    room = 0;
  }
};

struct ReservedRoom {
  char* base = nullptr;  // the header page before the bytes
  std::size_t reserved = 0;
  std::size_t room = 0;

  static char* reserve(std::size_t length) {
    void* block =
        ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : static_cast<char*>(block);
  }
  static bool commit(char* at, std::size_t length) {
    return ::mprotect(at, length, PROT_READ | PROT_WRITE) == 0;
  }
  // A block that holds `new_room` now and `limit` at most, or nullptr.
  static char* map(std::size_t limit, std::size_t new_room) {
    char* block = reserve(HEADER_LENGTH + limit);
    if (block != nullptr && !commit(block, HEADER_LENGTH + new_room)) {
      ::munmap(block, HEADER_LENGTH + limit);
      return nullptr;
    }
    return block;
  }

  void grow(std::size_t capacity, std::size_t kept) {
    const std::size_t new_room = whole_units(capacity + 1);
    if (base != nullptr && new_room <= reserved) {
      if (!commit(base + HEADER_LENGTH + room, new_room - room))
        throw std::bad_alloc();
      room = new_room;
      return;
    }
    // Where the longest room cannot be had, only what is asked for.
    std::size_t new_reserved = std::max(new_room, LONGEST_ROOM);
    char* block = map(new_reserved, new_room);
    if (block == nullptr) {
      new_reserved = new_room;
      block = map(new_reserved, new_room);
    }
    if (block == nullptr) throw std::bad_alloc();
    if (base != nullptr) {
      std::memcpy(block + HEADER_LENGTH, data(), kept);
      ::munmap(base, HEADER_LENGTH + reserved);
    }
    base = block;
    reserved = new_reserved;
    room = new_room;
  }
  std::size_t capacity() const { return room == 0 ? 0 : room - 1; }
  char* data() const { return base + HEADER_LENGTH; }
  void release() {
    if (base != nullptr) ::munmap(base, HEADER_LENGTH + reserved);
    base = nullptr;
    reserved = room = 0;
  }
};

struct VectorBuffer {
  std::vector<char> bytes;

  void grow(std::size_t capacity, std::size_t /*kept*/) {
    bytes.resize(capacity + 1);
  }
  std::size_t capacity() const { return bytes.empty() ? 0 : bytes.size() - 1; }
  char* data() { return bytes.data(); }
  void release() { std::vector<char>().swap(bytes); }
};

struct UniqueBuffer {
  std::unique_ptr<char[]> bytes;
  std::size_t room = 0;

  void grow(std::size_t capacity, std::size_t kept) {
    auto block = std::make_unique_for_overwrite<char[]>(capacity + 1);
    if (kept > 0) std::memcpy(block.get(), bytes.get(), kept);
    bytes = std::move(block);
    room = capacity + 1;
  }
  std::size_t capacity() const { return room == 0 ? 0 : room - 1; }
  char* data() const { return bytes.get(); }
  void release() {
    bytes.reset();
    room = 0;
  }
};

struct ReallocBuffer {
  char* bytes = nullptr;
  std::size_t room = 0;

  void grow(std::size_t capacity, std::size_t /*kept*/) {
    void* block = std::realloc(bytes, capacity + 1);
    if (block == nullptr) throw std::bad_alloc();
    bytes = static_cast<char*>(block);
    room = capacity + 1;
  }
  std::size_t capacity() const { return room == 0 ? 0 : room - 1; }
  char* data() const { return bytes; }
  void release() {
    std::free(bytes);
    bytes = nullptr;
    room = 0;
  }
};

// read_whole_part's loop: room from 64 KiB up, doubled whenever it is
// full, and one byte beyond the limit to tell a part that is too long.
// The buffer is released before returning, as the caller's would be.
template <typename Buffer>
const char* read_whole(Buffer& buffer, std::size_t& length) {
  const std::size_t limit = MAX_IMAGE_LENGTH;
  const char* outcome = "whole";
  length = 0;
  try {
    for (;;) {
      if (length == buffer.capacity())
        buffer.grow(std::min(std::max(2 * length, FIRST_READ_SIZE), limit + 1),
                    length);
      const ssize_t count =
          ::read(0, buffer.data() + length, buffer.capacity() - length);
      if (count < 0) {
        outcome = "read_error";
        break;
      }
      if (count == 0) break;
      length += static_cast<std::size_t>(count);
      if (length > limit) {
        outcome = "over_limit";
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    outcome = "out_of_memory";
  }
  buffer.release();
  return outcome;
}

template <typename Buffer>
const char* read_with(std::size_t& length) {
  Buffer buffer;
  return read_whole(buffer, length);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s METHOD [CAP_MIB]\n", argv[0]);
    return 2;
  }
  if (argc == 3) {
    const rlim_t cap = std::strtoull(argv[2], nullptr, 10) << 20;
    const rlimit limit{cap, cap};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) {
      std::perror("piped_growth: setrlimit");
      return 2;
    }
  }
  const std::string_view method = argv[1];
  const auto start = std::chrono::steady_clock::now();
  std::size_t length = 0;
  const char* outcome = nullptr;
  if (method == "remap") outcome = read_with<RemappedRoom<true>>(length);
  if (method == "remap-4k") outcome = read_with<RemappedRoom<false>>(length);
  if (method == "reserve") outcome = read_with<ReservedRoom>(length);
  if (method == "vector") outcome = read_with<VectorBuffer>(length);
  if (method == "unique") outcome = read_with<UniqueBuffer>(length);
  if (method == "realloc") outcome = read_with<ReallocBuffer>(length);
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - start;
  if (outcome == nullptr) {
    std::fprintf(stderr, "piped_growth: no method %s\n", argv[1]);
    return 2;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const double cpu =
      static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
          1e6;
  std::printf("%s %s %zu %.6f %.6f %ld\n", argv[1], outcome, length,
              took.count(), cpu, usage.ru_maxrss);
  return 0;
}
