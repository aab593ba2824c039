#include "console/console.h"

#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace {

// Standard output as one run sees it: what is buffered, and whether a
// write has failed, after which the rest of the run's progress lines are
// dropped. start_standard_output gives each run a fresh one.
struct StandardOutput {
  std::string buffer;
  bool failed = false;
};
StandardOutput standard_output;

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

void start_standard_output() { standard_output = StandardOutput(); }

void flush_standard_output() {
  if (!standard_output.failed &&
      write_all(STANDARD_OUTPUT, standard_output.buffer) != 0)
    standard_output.failed = true;
  standard_output.buffer.clear();
}

void report_line(std::initializer_list<Piece> pieces) {
  if (standard_output.failed) return;
  append_pieces(standard_output.buffer, pieces);
  standard_output.buffer.push_back('\n');
  flush_standard_output();
}

void error_line(std::initializer_list<Piece> message, int error) {
  std::string line;
  append_pieces(line, message);
  if (!line.empty()) line += ": ";
  line += describe_error(error);
  line += '\n';
  // Nothing useful can be done on failure.
  static_cast<void>(write_all(STANDARD_ERROR, line));
}

void fail_with(std::initializer_list<Piece> message, int error) {
  error_line(message, error);
  throw RunEnded{EXIT_FAILURE};
}

void fail_with(std::initializer_list<Piece> message, const Failure& failure) {
  report_failure(failure);
  fail_with(message, failure.error);
}

void print_formatted(std::string_view format,
                     std::initializer_list<std::string_view> texts) {
  if (standard_output.failed) return;
  const std::string_view* next = texts.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format.substr(i, 2) == "%s" && next != texts.end()) {
      standard_output.buffer.append(*next++);
      ++i;
    } else {
      standard_output.buffer.push_back(format[i]);
    }
  }
}
