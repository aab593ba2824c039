// Feeds arbitrary bytes to the row reader as a file and checks every row
// against a plain reading of the same text rules.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "patch/csv_reader.h"
#include "plain_patch_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const int fd = ::memfd_create("patch-list", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
    std::abort();

  plain::Lines expected =
      plain::read_lines(std::string(reinterpret_cast<const char*>(data), size));
  CsvInput input = open_csv_input(path);
  CsvRow row;
  plain::Rows rows;
  bool last_line_at_end = false;
  for (;;) {
    read_next_row(input, row);
    if (input.failed()) break;
    rows.emplace_back(row.cells.begin(), row.cells.end());
    last_line_at_end = input.state == CsvInput::State::at_end;
  }
  if (rows != expected.rows || last_line_at_end != expected.last_line_at_end)
    std::abort();
  if (row.cells.size() != 1 || !row.cells[0].empty()) std::abort();
  return 0;
}
