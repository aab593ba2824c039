// The browser's output: the image becomes a download, a new file every
// time, so there is never an old file to replace, and it is always
// written in place into the download's pieces (system.js), which only
// ever grow from nothing to the image.

#include <cerrno>
#include <memory>

#include "platform/browser/system.h"
#include "platform/in_place.h"
#include "platform/replacement.h"

std::unique_ptr<Replacement> plan_replacement(const ByteString& /*path*/) {
  return nullptr;
}

int open_in_place(const ByteString& path, int& error) {
  const int fd = romlink_open_output(path.c_str());
  if (succeeded(fd)) return fd;
  error = errno;
  return -1;
}

int reserve_space(int /*fd*/, std::uint64_t /*size*/,
                  bool /*only_if_certain*/) {
  return 0;
}

int cut_to_length(int /*fd*/, std::uint64_t /*size*/) { return 0; }

int close_file(int fd) { return succeeded(romlink_close(fd)) ? 0 : errno; }

bool is_out_of_space(int /*error*/) { return false; }
