#ifndef ROMLINK_INPUT_FILE_H_
#define ROMLINK_INPUT_FILE_H_

#include <utility>

#include "byte_string.h"

// An input file opened by name for reading, or a failed one (fd < 0) when
// it could not be opened. Owns the descriptor and closes it without
// disturbing errno, which still describes the last failure that matters.
struct InputFile {
  InputFile() = default;
  explicit InputFile(int descriptor) : fd(descriptor) {}
  InputFile(InputFile&& other) noexcept : fd(other.fd) { other.fd = -1; }
  InputFile& operator=(InputFile&& other) noexcept {
    std::swap(fd, other.fd);  // `other` closes what this one held
    return *this;
  }
  ~InputFile();

  bool failed() const { return fd < 0; }

  int fd = -1;
};

// Opens `path` for reading. Never reports anything: a name that is empty
// or cannot be opened gives a failed file and leaves the reason in errno;
// a successful open leaves errno as it was.
InputFile open_input_file(const ByteString& path);

#endif  // ROMLINK_INPUT_FILE_H_
