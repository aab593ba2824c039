// The browser side of platform.h: descriptors stand for the user's File
// objects, the console and the output, all kept by system.js.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/browser/glibc_error_words.h"
#include "platform/browser/system.h"
#include "platform/platform.h"

namespace {

// One read never asks the browser for more than this, so that a large
// buffer does not become one large copy in JavaScript memory.
constexpr std::size_t LONGEST_READ = std::size_t{16} * 1024 * 1024;

// The kinds by the names the page knows them by (protocol.js's FAILURES).
const char* kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::no_number:
      return "no-number";
    case FailureKind::number_out_of_range:
      return "number-out-of-range";
    case FailureKind::offsets_differ:
      return "offsets-differ";
    case FailureKind::offset_outside_rom:
      return "offset-outside-rom";
    case FailureKind::wrong_rom_size:
      return "wrong-rom-size";
    case FailureKind::empty_part:
      return "empty-part";
    case FailureKind::unreadable:
      return "unreadable";
    case FailureKind::too_large:
      return "too-large";
  }
  return "unreadable";
}

}  // namespace

// The page hands its arguments over as a POSIX program gets them.
std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

// An empty name fails as it does on POSIX, whatever the run's files are
// called.
int open_for_reading(const std::string& path, int& fd) {
  if (path.empty()) {
    fd = -1;
    return ENOENT;
  }
  return take_descriptor(romlink_open_input(path.c_str()), fd);
}

int read_some(int fd, char* buffer, std::size_t room, std::size_t& count) {
  const int result = romlink_read(fd, buffer, std::min(room, LONGEST_READ));
  const int error = error_of(result);
  count = error == 0 ? static_cast<std::size_t>(result) : 0;
  return error;
}

int write_all(int fd, std::string_view bytes) {
  return error_of(romlink_write(fd, bytes.data(), bytes.size()));
}

// A File's size is its length: the browser takes a snapshot when it is
// picked.
std::int64_t regular_file_size(int fd) {
  const double size = romlink_size(fd);
  return size > 0 ? static_cast<std::int64_t>(size) : -1;
}

bool is_same_file(int a, int b) { return romlink_same_file(a, b); }

int copy_file_bytes(int from, std::uint64_t length, int to) {
  return error_of(romlink_copy(from, static_cast<double>(length), to));
}

int close_file(int fd) { return error_of(romlink_close(fd)); }

const char* describe_error(int error) {
  if (error == 0) return "Success";
  for (const ErrorWords& entry : GLIBC_ERROR_WORDS)
    if (entry.error == error) return entry.words;
  static char unknown[32];
  std::snprintf(unknown, sizeof unknown, "Unknown error %d", error);
  return unknown;
}

// Line numbers go over as doubles, which hold them exactly far beyond any
// patch list's length.
void report_failure(const Failure& failure) {
  romlink_report_failure(kind_name(failure.kind), failure.option,
                         static_cast<double>(failure.line), failure.offsets[0],
                         failure.offsets[1], describe_error(failure.error));
}

// Nothing in the browser raises a signal on a failed write.
void ignore_write_signals() {}
