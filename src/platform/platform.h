#ifndef ROMLINK_PLATFORM_PLATFORM_H_
#define ROMLINK_PLATFORM_PLATFORM_H_

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Everything romlink asks of the operating system, besides memory
// (memory/memory.h) and the output file (output_file.h); how one system's
// version is chosen is in docs/platforms.md, 'One code base'.
//
// Files are descriptors: the system's own on POSIX, the C runtime's in
// binary mode on Windows, system.js's in the browser. File names are UTF-8
// byte strings on every system. A call that can fail gives its error: 0
// when it succeeded, else the system's error number, taken as the call
// failed. Nothing here reads errno or promises to keep it.

// The console channels. Their line ends are the system's own: a newline
// written to them arrives as CR LF on Windows.
constexpr int STANDARD_OUTPUT = 1;
constexpr int STANDARD_ERROR = 2;

// The program's arguments as byte strings (UTF-8 on Windows, as the user
// typed them), the program's own path first, from what main was given.
std::vector<std::string> program_arguments(int argc, char** argv);

// Opens `path` for reading raw bytes, into `fd`. A name that is empty
// cannot be opened.
int open_for_reading(const std::string& path, int& fd);

// Reads up to `room` bytes into `buffer`, going on after interruptions;
// `count` is what was read, 0 at the end of the file.
int read_some(int fd, char* buffer, std::size_t room, std::size_t& count);

// Writes every byte of `bytes` to `fd`, going on after short and
// interrupted writes.
int write_all(int fd, std::string_view bytes);

// The size of the regular file open as `fd`, or -1 when it is no regular
// file (a pipe, a terminal, a directory) or its size is not its length
// (files under /proc say 0, those under /sys a page): such a file must be
// read to its end instead.
std::int64_t regular_file_size(int fd);

// Whether the descriptors `a` and `b` are open on the same file.
bool is_same_file(int a, int b);

// The error copy_file_bytes gives when its source holds fewer bytes than
// it was asked to copy: the file was shortened meanwhile.
constexpr int SOURCE_ENDED_EARLY = ENODATA;

// Copies the first `length` bytes of the file open as `from` to `to`, at
// its current position, inside the system where it can, so that memory
// does not grow with the parts. A source that ends before `length` bytes
// fails with SOURCE_ENDED_EARLY; one that has grown gives its first
// `length` bytes.
int copy_file_bytes(int from, std::uint64_t length, int to);

// Closes `fd`. A file written to may report its failed write only here.
int close_file(int fd);

// The system's own description of an error number.
const char* describe_error(int error);

// What a failure that romlink reports is about, as values rather than
// its English line, for a system that explains failures in words of its
// own: the browser page tells each on the row of the file at fault.
enum class FailureKind {
  no_number,            // a cell of the patch list holds no number
  number_out_of_range,  // a cell's number does not fit in 32 signed bits
  offsets_differ,       // a line's first two cells give different offsets
  offset_outside_rom,   // a line's offset is no offset of the ROM
  wrong_rom_size,       // the ROM image is not of the one size accepted
  empty_part,           // a beginning or ending part holds no byte
  unreadable,           // a file could not be opened or read to its end
  too_large,            // a file is too large for romlink to hold
};

struct Failure {
  FailureKind kind = FailureKind::unreadable;
  const char* option = "";  // the option that names the file: "--csv"
  // The patch list's line at fault, its header being line 1; 0 for a
  // failure of a whole file.
  std::uint64_t line = 0;
  // The offsets the line's first two cells give, where the failure is
  // about them (offsets_differ, offset_outside_rom).
  std::int32_t offsets[2] = {0, 0};
  int error = 0;  // the error that romlink's line describes
};

// Hands `failure` to whatever shows romlink's lines, just before its line
// is written. Only the browser does anything with it: a console needs no
// more than the line.
void report_failure(const Failure& failure);

// A failed write must be reported, not kill the process: a reader that
// goes away costs the progress lines, not the build, and an output file
// cut short by a file-size limit gets its error line and status 1. Where
// such writes raise signals (SIGPIPE, SIGXFSZ), they are ignored.
void ignore_write_signals();

#endif  // ROMLINK_PLATFORM_PLATFORM_H_
