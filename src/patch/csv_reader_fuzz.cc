// Feeds arbitrary bytes to the row reader as a file and checks every row
// against a plain reading of the same text rules: cut at the first 0x1A,
// CR LF to LF, lines at LF, cells at commas.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "patch/csv_reader.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// last_line_at_end stays false for an input without any line, because the loop in read_plainly
// never runs.
struct Expected {
  Rows rows;
  bool last_line_at_end = false;
};

Expected read_plainly(std::string text) {
  // Without a 0x1A, find gives npos and the whole text stays. The cut comes before the CR LF step,
  // so in "a\r\x1a\n" the CR no longer has an LF after it and stays in the cell.
  text = text.substr(0, text.find('\x1a'));
  std::string lf_only;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
      lf_only.push_back(text[i]);
  Expected expected;
  std::size_t start = 0;
  while (start < lf_only.size()) {
    std::size_t end = lf_only.find('\n', start);
    expected.last_line_at_end = end == std::string::npos;
    std::string line = lf_only.substr(
        start, expected.last_line_at_end ? std::string::npos : end - start);
    // Starting from one cell makes an empty line a row of one empty cell, and "a," a row of two.
    std::vector<std::string> cells(1);
    for (char byte : line) {
      if (byte == ',')
        cells.emplace_back();
      else
        cells.back().push_back(byte);
    }
    expected.rows.push_back(cells);
    if (expected.last_line_at_end) break;
    // After a final LF, start equals the size, so no empty extra row is added.
    start = end + 1;
  }
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One memory file serves every input, and the /proc name lets open_csv_input open it like a file
  // on disk.
  static const int fd = ::memfd_create("patch-list", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Emptying it first keeps the tail of a longer earlier input out of this one.
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
    std::abort();

  Expected expected = read_plainly(std::string(reinterpret_cast<const char*>(data), size));
  CsvInput input = open_csv_input(path);
  CsvRow row;
  Rows rows;
  bool last_line_at_end = false;
  for (;;) {
    read_next_row(input, row);
    if (input.failed()) break;
    rows.push_back(row.cells);
    last_line_at_end = input.state == CsvInput::State::at_end;
  }
  if (rows != expected.rows || last_line_at_end != expected.last_line_at_end)
    std::abort();
  // The read that failed must have left one empty cell, not the cells of the last line.
  if (row.cells != std::vector<std::string>{""}) std::abort();
  return 0;
}
