#include "input_file.h"

#include "platform/platform.h"

InputFile::~InputFile() {
  // Only read from: nothing is lost if the close fails.
  if (fd >= 0) static_cast<void>(close_file(fd));
}

InputFile open_input_file(const std::string& path) {
  InputFile file;
  file.error = open_for_reading(path, file.fd);
  return file;
}
