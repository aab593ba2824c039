#ifndef ROMLINK_FUZZ_PLAIN_PATCH_LIST_H_
#define ROMLINK_FUZZ_PLAIN_PATCH_LIST_H_

// The patch list's rules read as plainly as possible, for the fuzz targets
// to hold the real code against: whole-text string operations and
// std::from_chars instead of a buffered byte-by-byte reader.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "patch/patch_applier.h"

namespace plain {

using Rows = std::vector<std::vector<std::string>>;

struct Lines {
  Rows rows;
  bool last_line_at_end = false;  // the last line had no line feed
};

// Cut at the first 0x1A, CR LF to LF, lines at LF, cells at commas.
inline Lines read_lines(std::string text) {
  text.resize(std::min(text.size(), text.find('\x1a')));
  std::string lf_only;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
      lf_only.push_back(text[i]);
  Lines lines;
  std::size_t start = 0;
  while (start < lf_only.size()) {
    std::size_t end = lf_only.find('\n', start);
    lines.last_line_at_end = end == std::string::npos;
    std::string line = lf_only.substr(
        start, lines.last_line_at_end ? std::string::npos : end - start);
    std::vector<std::string> cells(1);
    for (char byte : line) {
      if (byte == ',')
        cells.emplace_back();
      else
        cells.back().push_back(byte);
    }
    lines.rows.push_back(cells);
    if (lines.last_line_at_end) break;
    start = end + 1;
  }
  return lines;
}

// White space, an optional sign, then hexadecimal after 0x, octal after a
// leading 0, decimal otherwise, as far as the digits of the base go; the
// value must fit in 32 signed bits.
inline CellNumber read_number(std::string_view cell) {
  std::size_t at = cell.find_first_not_of(" \t\n\v\f\r");
  if (at == std::string_view::npos) return {CellNumberStatus::no_number, 0};
  cell.remove_prefix(at);
  bool negative = cell.starts_with('-');
  if (negative || cell.starts_with('+')) cell.remove_prefix(1);
  int base = 10;
  std::string_view digit_set = "0123456789";
  if (cell.starts_with("0x") || cell.starts_with("0X")) {
    base = 16;
    digit_set = "0123456789abcdefABCDEF";
    cell.remove_prefix(2);
  } else if (cell.starts_with('0')) {
    base = 8;
    digit_set = "01234567";
  }
  std::string_view digits = cell.substr(0, cell.find_first_not_of(digit_set));
  if (digits.empty()) return {CellNumberStatus::no_number, 0};
  long long magnitude = 0;
  auto [end, error] = std::from_chars(
      digits.data(), digits.data() + digits.size(), magnitude, base);
  if (error == std::errc::result_out_of_range ||
      end != digits.data() + digits.size())
    return {CellNumberStatus::out_of_range, 0};
  long long value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX)
    return {CellNumberStatus::out_of_range, 0};
  return {CellNumberStatus::number, static_cast<std::int32_t>(value)};
}

// Applies the rows after the header to `rom`. Returns false when a row is
// refused: a cell without a number or out of range, offsets that differ,
// or an offset outside the image.
inline bool apply_rows(const Rows& rows, std::string& rom) {
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string>& cells = rows[i];
    CellNumber offset = read_number(cells[0]);
    if (offset.status != CellNumberStatus::number) return false;
    if (cells.size() < 2) continue;
    CellNumber again = read_number(cells[1]);
    if (again.status != CellNumberStatus::number || again.value != offset.value)
      return false;
    if (cells.size() < 3) continue;
    CellNumber value = read_number(cells[2]);
    if (value.status != CellNumberStatus::number) return false;
    if (offset.value < 0 ||
        static_cast<std::size_t>(offset.value) >= rom.size())
      return false;
    rom[static_cast<std::size_t>(offset.value)] =
        static_cast<char>(value.value & 0xFF);
  }
  return true;
}

}  // namespace plain

#endif  // ROMLINK_FUZZ_PLAIN_PATCH_LIST_H_
