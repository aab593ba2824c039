#include "byte_string.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/memory/memory.h"

namespace {

// Room of at least this many bytes is mapped (memory.h) rather than taken
// from the heap: in huge pages (memory_posix.cc), even a part of a few
// kilobytes was cheaper that way on the machines measured. Only names and
// cells stay on the heap.
constexpr std::size_t MAPPED_SIZE = std::size_t{64} * 1024;

std::size_t whole_units(std::size_t length) {
  return (length + ROOM_UNIT - 1) & ~(ROOM_UNIT - 1);
}

bool is_mapped(std::size_t room) { return room >= MAPPED_SIZE; }

// The longest string, with its terminator, fits the most room the system
// layer ever gives a block.
static_assert(MAX_IMAGE_LENGTH + 1 <= LONGEST_ROOM);

// Gives a block of `new_room` bytes holding the first `kept` bytes of
// `block` (of `old_room` bytes), or nullptr when memory is exhausted,
// `block` then left as it was.
char* resize_block(char* block, std::size_t old_room, std::size_t new_room,
                   std::size_t kept) {
  if (!is_mapped(new_room))
    return static_cast<char*>(std::realloc(block, new_room));
  if (is_mapped(old_room))
    return grow_room(block, whole_units(old_room), whole_units(new_room));
  char* mapped = map_room(whole_units(new_room));
  if (mapped != nullptr) {
    if (kept > 0) std::memcpy(mapped, block, kept);
    std::free(block);
  }
  return mapped;
}

void free_block(char* block, std::size_t room) {
  if (block == nullptr) return;
  if (is_mapped(room))
    unmap_room(block, whole_units(room));
  else
    std::free(block);
}

}  // namespace

ByteString::ByteString(std::size_t count, char byte) {
  if (count == 0) return;
  reserve(count);
  std::memset(bytes_, byte, count);
  extend_by(count);
}

ByteString& ByteString::operator=(const ByteString& other) {
  if (this != &other) {
    clear();
    append(other.data(), other.size());
  }
  return *this;
}

ByteString& ByteString::operator=(ByteString&& other) noexcept {
  ByteString taken(std::move(other));
  swap(taken);
  return *this;
}

ByteString::~ByteString() { free_block(bytes_, capacity_ + 1); }

char* ByteString::empty_text() {
  static char nothing = '\0';
  return &nothing;
}

void ByteString::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  // One more byte for the terminator kept after the bytes.
  if (capacity == static_cast<std::size_t>(-1)) throw std::bad_alloc();
  char* block = resize_block(bytes_, bytes_ ? capacity_ + 1 : 0, capacity + 1,
                             bytes_ ? size_ + 1 : 0);
  if (block == nullptr) throw std::bad_alloc();
  bytes_ = block;
  // Mapped room is used up to its last byte.
  capacity_ =
      is_mapped(capacity + 1) ? whole_units(capacity + 1) - 1 : capacity;
  bytes_[size_] = '\0';
}

void ByteString::extend_by(std::size_t count) {
  size_ += count;
  bytes_[size_] = '\0';
}

void ByteString::grow_for(std::size_t length) {
  if (length <= capacity_) return;
  std::size_t doubled =
      capacity_ > static_cast<std::size_t>(-1) / 2 ? length : 2 * capacity_;
  reserve(length > doubled ? length : (doubled < 15 ? 15 : doubled));
}

void ByteString::append(const char* bytes, std::size_t count) {
  if (count == 0) return;
  if (count > static_cast<std::size_t>(-1) - 1 - size_) throw std::bad_alloc();
  // The bytes may be this string's own, which growing can move.
  bool own = bytes_ != nullptr && bytes >= bytes_ && bytes < bytes_ + size_;
  std::size_t offset = own ? static_cast<std::size_t>(bytes - bytes_) : 0;
  grow_for(size_ + count);
  std::memmove(bytes_ + size_, own ? bytes_ + offset : bytes, count);
  extend_by(count);
}

void ByteString::push_back(char byte) {
  if (size_ == capacity_) grow_for(size_ + 1);
  bytes_[size_] = byte;
  extend_by(1);
}

void ByteString::clear() {
  size_ = 0;
  if (bytes_) bytes_[0] = '\0';
}

void ByteString::release() { ByteString().swap(*this); }

void ByteString::swap(ByteString& other) noexcept {
  std::swap(bytes_, other.bytes_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}
