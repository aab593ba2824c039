#include "patch/patch_applier.h"

#include <cerrno>

#include "cli/command_line.h"
#include "console/console.h"

namespace {

// Magnitudes are counted up to one past the largest one allowed, so that
// any number of further digits cannot overflow the count.
constexpr std::uint64_t LARGEST_NEGATIVE_MAGNITUDE = 2147483648u;
constexpr std::uint64_t LARGEST_POSITIVE_MAGNITUDE = 2147483647u;

// A refused row's line describes the last failure, which is the reading of
// a number: EINVAL where a cell held none, ERANGE where it was too large,
// and none at all (0) where every cell was read and the row is refused
// for what the numbers say.
constexpr int NUMBERS_READ = 0;

bool is_white_space(char byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' ||
         byte == '\f' || byte == '\r';
}

// The value of `byte` as a digit in `base`, or -1 when it is none.
int digit_value(char byte, unsigned base) {
  int value = -1;
  if (byte >= '0' && byte <= '9')
    value = byte - '0';
  else if (byte >= 'a' && byte <= 'f')
    value = byte - 'a' + 10;
  else if (byte >= 'A' && byte <= 'F')
    value = byte - 'A' + 10;
  return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

// The number in `cell`; a cell without one ends the run.
std::int32_t read_cell_number(const ByteString& cell,
                              std::uint64_t line_number) {
  CellNumber number = parse_cell_number(cell);
  if (number.status == CellNumberStatus::no_number)
    fail_with({"Invalid number at line ", line_number},
              Failure{.kind = FailureKind::no_number,
                      .option = CSV_OPTION,
                      .line = line_number,
                      .error = EINVAL});
  if (number.status == CellNumberStatus::out_of_range)
    fail_with({"Number out of range at line ", line_number},
              Failure{.kind = FailureKind::number_out_of_range,
                      .option = CSV_OPTION,
                      .line = line_number,
                      .error = ERANGE});
  return number.value;
}

}  // namespace

CellNumber parse_cell_number(std::string_view cell) {
  std::size_t at = 0;
  while (at < cell.size() && is_white_space(cell[at])) ++at;
  bool negative = false;
  if (at < cell.size() && (cell[at] == '+' || cell[at] == '-')) {
    negative = cell[at] == '-';
    ++at;
  }
  unsigned base = 10;
  if (at < cell.size() && cell[at] == '0') {
    if (at + 1 < cell.size() && (cell[at + 1] == 'x' || cell[at + 1] == 'X')) {
      base = 16;
      at += 2;  // Neither the 0 nor the x counts as a digit.
    } else {
      base = 8;  // The 0 is the first octal digit.
    }
  }
  bool any_digit = false;
  std::uint64_t magnitude = 0;
  for (; at < cell.size(); ++at) {
    int digit = digit_value(cell[at], base);
    if (digit < 0) break;
    any_digit = true;
    magnitude = magnitude * base + static_cast<unsigned>(digit);
    if (magnitude > LARGEST_NEGATIVE_MAGNITUDE)
      magnitude = LARGEST_NEGATIVE_MAGNITUDE + 1;
  }
  if (!any_digit) return {CellNumberStatus::no_number, 0};
  if (magnitude >
      (negative ? LARGEST_NEGATIVE_MAGNITUDE : LARGEST_POSITIVE_MAGNITUDE))
    return {CellNumberStatus::out_of_range, 0};
  std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude)
                                : static_cast<std::int64_t>(magnitude);
  return {CellNumberStatus::number, static_cast<std::int32_t>(value)};
}

void apply_patch_row(const CsvRow& row, std::string& rom,
                     const std::string& output_path,
                     std::uint64_t line_number) {
  // The order of reading, comparing and range testing is fixed: a mismatch
  // is refused before cell 3 is read, and a bad cell 3 before the range.
  const std::vector<ByteString>& cells = row.cells;
  std::int32_t offset = read_cell_number(cells[0], line_number);
  if (cells.size() < 2) return;
  if (std::int32_t second = read_cell_number(cells[1], line_number);
      second != offset)
    fail_with({"Offsets mismatch at line ", line_number},
              Failure{.kind = FailureKind::offsets_differ,
                      .option = CSV_OPTION,
                      .line = line_number,
                      .offsets = {offset, second},
                      .error = NUMBERS_READ});
  if (cells.size() < 3) return;
  std::int32_t value = read_cell_number(cells[2], line_number);
  if (offset < 0 || static_cast<std::size_t>(offset) >= rom.size())
    fail_with({"Offset overflows at line ", line_number},
              Failure{.kind = FailureKind::offset_outside_rom,
                      .option = CSV_OPTION,
                      .line = line_number,
                      .offsets = {offset, offset},
                      .error = NUMBERS_READ});
  auto position = static_cast<std::uint32_t>(offset);
  report_line(
      {output_path, ": byte ", cells[2], " patched at offset ", position, "."});
  rom[position] = static_cast<char>(static_cast<std::uint32_t>(value) & 0xFF);
}

void apply_patch_list(CsvInput& csv, const std::string& csv_path,
                      std::string& rom, const std::string& output_path) {
  CsvRow row;
  read_next_row(csv, row);  // The header, never looked at.
  read_next_row(csv, row);
  std::uint64_t line_number = 2;
  while (!csv.failed()) {
    apply_patch_row(row, rom, output_path, line_number);
    read_next_row(csv, row);
    ++line_number;
  }
  // A list that cannot be opened (no permission) or read to its end (a
  // directory, a failing disk) must not pass for an empty or whole one:
  // the image would lack its patches.
  if (csv.error != 0)
    fail_with({"Unable to open file ", csv_path},
              Failure{.kind = FailureKind::unreadable,
                      .option = CSV_OPTION,
                      .error = csv.error});
}
