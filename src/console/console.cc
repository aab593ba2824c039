#include "console/console.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/keep_errno.h"
#include "platform/platform.h"

namespace {

// Standard output's buffer, and whether a write to it has failed; after a
// failure the channel stays failed and later progress lines are dropped.
std::string stdout_buffer;
bool stdout_failed = false;

void append_decimal(std::string& out, std::uint64_t number) {
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (count > 0) out.push_back(digits[--count]);
}

void append_pieces(std::string& out, std::initializer_list<Piece> pieces) {
  for (const Piece& piece : pieces) {
    if (piece.is_number)
      append_decimal(out, piece.number);
    else
      out.append(piece.text);
  }
}

}  // namespace

void flush_standard_output() {
  KeepErrno keep_errno;
  if (!stdout_failed && !write_all(STANDARD_OUTPUT, stdout_buffer))
    stdout_failed = true;
  stdout_buffer.clear();
}

void report_line(std::initializer_list<Piece> pieces) {
  KeepErrno keep_errno;
  if (stdout_failed) return;
  append_pieces(stdout_buffer, pieces);
  stdout_buffer.push_back('\n');
  flush_standard_output();
}

void error_line(std::initializer_list<Piece> message) {
  error_line(message, errno);
}

void error_line(std::initializer_list<Piece> message, int error) {
  KeepErrno keep_errno;
  std::string line;
  append_pieces(line, message);
  if (!line.empty()) line += ": ";
  line += describe_error(error);
  line += '\n';
  write_all(STANDARD_ERROR, line);  // Nothing useful can be done on failure.
}

void fail_with(std::initializer_list<Piece> message) {
  fail_with(message, errno);
}

void fail_with(std::initializer_list<Piece> message, int error) {
  error_line(message, error);
  throw RunEnded{EXIT_FAILURE};
}

void print_formatted(std::string_view format,
                     std::initializer_list<std::string_view> texts) {
  KeepErrno keep_errno;
  if (stdout_failed) return;
  const std::string_view* next = texts.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format.substr(i, 2) == "%s" && next != texts.end()) {
      stdout_buffer.append(*next++);
      ++i;
    } else {
      stdout_buffer.push_back(format[i]);
    }
  }
}
