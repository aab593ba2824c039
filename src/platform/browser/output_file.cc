// The browser's steps for the output: the image becomes a download, a new
// file every time, so there is never an old file to replace and it is
// always "written in place" into the download's pieces (system.js).

#include <cerrno>

#include "platform/browser/system.h"
#include "platform/output_file_steps.h"

struct OutputFileState {};

void OutputFileStateDeleter::operator()(OutputFileState* state) const {
  delete state;
}

bool inspect_target(const ByteString& /*path*/, OutputFile& output) {
  output.state.reset();
  return false;
}

int open_in_place(const ByteString& path) {
  const int fd = romlink_open_output(path.c_str());
  return succeeded(fd) ? fd : -1;
}

bool empty_file(int fd) { return succeeded(romlink_empty(fd)); }

bool close_file(int fd) { return succeeded(romlink_close(fd)); }

// What follows belongs to replacing a file, which never happens here.

std::uint64_t fresh_seed() { return 0; }

int create_exclusively(const OutputFile& /*output*/) {
  errno = ENOSYS;
  return -1;
}

bool copy_old_metadata(const OutputFile& /*output*/) {
  errno = ENOSYS;
  return false;
}

bool copy_old_mode(const OutputFile& /*output*/) {
  errno = ENOSYS;
  return false;
}

bool put_in_place(const OutputFile& /*output*/) {
  errno = ENOSYS;
  return false;
}

bool look_again(OutputFile& /*output*/, int /*image*/) { return false; }

int duplicate_for_reading(const OutputFile& /*output*/) { return -1; }

bool remove_file(const ByteString& /*path*/) {
  errno = ENOSYS;
  return false;
}
