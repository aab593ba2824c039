#ifndef ROMLINK_CONSOLE_CONSOLE_H_
#define ROMLINK_CONSOLE_CONSOLE_H_

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "byte_string.h"
#include "platform/platform.h"

// Every line the tool shows goes through here, and every failed run ends
// here (fail_with), so that the channels, line ends, flushing and the
// error-description suffix are the same everywhere.
//
// An error line describes the error it is given: the run holds the error
// of its last failed operation itself (romlink's lines describe that one,
// even where the failure they report is of another kind), so a console
// write that fails in between never replaces it.

// One piece of a progress line: a text written byte for byte, or a count
// written in plain decimal digits. The constructors are implicit on purpose: a
// line is written as a braced list of texts and numbers.
struct Piece {
  // cppcheck-suppress noExplicitConstructor
  Piece(std::string_view bytes) : text(bytes) {}
  // cppcheck-suppress noExplicitConstructor
  Piece(const std::string& bytes) : text(bytes) {}
  // cppcheck-suppress noExplicitConstructor
  Piece(const ByteString& bytes) : text(bytes.view()) {}
  // cppcheck-suppress noExplicitConstructor
  Piece(const char* bytes) : text(bytes) {}
  template <std::unsigned_integral Number>
  // cppcheck-suppress noExplicitConstructor
  Piece(Number count) : number(count), is_number(true) {}

  std::string_view text;
  std::uint64_t number = 0;
  bool is_number = false;
};

// Writes the pieces and a newline on standard output, then flushes it.
void report_line(std::initializer_list<Piece> pieces);

// Writes the message, ": ", the description of `error` and a newline on
// standard error; an empty message gives the description alone. The
// message comes in pieces, like a progress line, so that callers build no
// text of their own between the failure and its report.
void error_line(std::initializer_list<Piece> message, int error);

// How a run that has reported a failure ends: fail_with throws it, and
// romlink_main, the one place that catches it, returns its status. The
// run unwinds on its way out, so every owner cleans up after itself: an
// unfinished output file is removed by its destructor.
struct RunEnded {
  int status;
};

// error_line, then the end of the run with status 1 (throws RunEnded).
[[noreturn]] void fail_with(std::initializer_list<Piece> message, int error);

// A failure a system may explain in its own words (report_failure), then
// its line and the end of the run, as fail_with with `failure.error`.
[[noreturn]] void fail_with(std::initializer_list<Piece> message,
                            const Failure& failure);

// Buffers `format` for standard output with each "%s" replaced by the next
// of `texts`; nothing else in `format` is special. Does not flush.
void print_formatted(std::string_view format,
                     std::initializer_list<std::string_view> texts);

// Writes what standard output holds; after a failed write, drops it.
void flush_standard_output();

// Begins a run's standard output: nothing buffered, and no failure left
// from an earlier run in the same process (the whole-build fuzz target
// makes many), so that a failed output costs only its own run's lines.
void start_standard_output();

#endif  // ROMLINK_CONSOLE_CONSOLE_H_
