#ifndef ROMLINK_BYTE_STRING_H_
#define ROMLINK_BYTE_STRING_H_

#include <concepts>
#include <cstddef>
#include <string_view>

// The longest part, and the longest output image, the tool accepts.
// Keeping every length within a signed 32-bit count is part of the
// tool's contract, whatever the platform's own limits are.
constexpr std::size_t MAX_IMAGE_LENGTH = 2147483647;

// What a ByteString can be made from: a literal, a std::string, a view.
template <typename Text>
concept ViewsAsBytes = std::convertible_to<const Text&, std::string_view>;

// The bytes of a part read whole (from a pipe, say) and of a patch-list
// cell: any byte value is allowed, zero included, and the length is
// counted, never found by a terminator (one is kept after the bytes for
// c_str). Names and the ROM image are std::string.
//
// Not std::string, because a part or a patch-list line may be a gigabyte:
// large ones grow in platform/memory/memory.h's room, never copied or
// zero-filled (touching fresh memory is what made loading slow), where a
// std::string that doubles by copying ran out of memory under address-space
// limits that this one fits; docs/performance.md has the measurements.
// Running out of memory throws std::bad_alloc.
class ByteString {
 public:
  ByteString() = default;
  template <ViewsAsBytes Text>
  // cppcheck-suppress noExplicitConstructor
  ByteString(const Text& text) {
    std::string_view bytes = text;
    append(bytes.data(), bytes.size());
  }
  ByteString(std::size_t count, char byte);
  ByteString(const ByteString& other) : ByteString(other.view()) {}
  ByteString(ByteString&& other) noexcept { swap(other); }
  ByteString& operator=(const ByteString& other);
  ByteString& operator=(ByteString&& other) noexcept;
  ~ByteString();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  char* data() { return bytes_ ? bytes_ : empty_text(); }
  const char* data() const { return bytes_ ? bytes_ : empty_text(); }
  const char* c_str() const { return data(); }
  char& operator[](std::size_t index) { return bytes_[index]; }
  const char& operator[](std::size_t index) const { return bytes_[index]; }
  char* begin() { return data(); }
  char* end() { return data() + size_; }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size_; }
  std::string_view view() const { return {data(), size_}; }
  operator std::string_view() const { return view(); }

  // Makes the capacity at least `capacity` bytes, without filling them.
  void reserve(std::size_t capacity);
  // Counts `count` more bytes, already written past the end within the
  // capacity, as part of the string.
  void extend_by(std::size_t count);
  void append(const char* bytes, std::size_t count);
  void push_back(char byte);
  ByteString& operator+=(std::string_view bytes) {
    append(bytes.data(), bytes.size());
    return *this;
  }
  // Empties the string and keeps its allocation for reuse.
  void clear();
  // Empties the string and gives its allocation back.
  void release();
  void swap(ByteString& other) noexcept;

  friend bool operator==(const ByteString& a, const ByteString& b) {
    return a.view() == b.view();
  }
  friend ByteString operator+(const ByteString& a, const ByteString& b) {
    ByteString joined;
    joined.reserve(a.size() + b.size());
    joined += a;
    joined += b;
    return joined;
  }

 private:
  // Where an empty string without an allocation points, so that c_str()
  // is valid.
  static char* empty_text();
  void grow_for(std::size_t length);

  char* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes allocated, not counting the terminator
};

#endif  // ROMLINK_BYTE_STRING_H_
