#ifndef ROMLINK_INPUT_FILE_H_
#define ROMLINK_INPUT_FILE_H_

#include <string>
#include <utility>

// An input file opened by name for reading, or a failed one (fd < 0) when
// it could not be opened. Owns the descriptor, and keeps why the file
// failed, for the run's error lines to describe.
struct InputFile {
  InputFile() = default;
  explicit InputFile(int descriptor) : fd(descriptor) {}
  InputFile(InputFile&& other) noexcept : fd(other.fd), error(other.error) {
    other.fd = -1;
  }
  InputFile& operator=(InputFile&& other) noexcept {
    std::swap(fd, other.fd);  // `other` closes what this one held
    std::swap(error, other.error);
    return *this;
  }
  ~InputFile();

  bool failed() const { return fd < 0; }

  int fd = -1;
  // Why the open, or the last read, failed; 0 while nothing has.
  int error = 0;
};

// Opens `path` for reading. Never reports anything: a name that is empty
// or cannot be opened gives a failed file, with the reason in `error`.
InputFile open_input_file(const std::string& path);

#endif  // ROMLINK_INPUT_FILE_H_
