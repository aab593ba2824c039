#include "input_file.h"

#include "platform/platform.h"

InputFile::~InputFile() {
  if (fd >= 0) close_keeping_errno(fd);
}

InputFile open_input_file(const ByteString& path) {
  return InputFile(open_for_reading(path));
}
