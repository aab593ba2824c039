// Feeds arbitrary cells to parse_cell_number and compares each result with
// a plain reading of the same rules that converts the digits with
// std::from_chars instead.

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "patch/patch_applier.h"

namespace {

CellNumber read_plainly(std::string_view cell) {
  // npos covers both an empty cell and one of white space only.
  std::size_t at = cell.find_first_not_of(" \t\n\v\f\r");
  if (at == std::string_view::npos) return {CellNumberStatus::no_number, 0};
  cell.remove_prefix(at);
  bool negative = cell.starts_with('-');
  // One sign at most is dropped. In "--5" the second one remains, is no digit, and leaves no
  // number.
  if (negative || cell.starts_with('+')) cell.remove_prefix(1);
  int base = 10;
  std::string_view digit_set = "0123456789";
  if (cell.starts_with("0x") || cell.starts_with("0X")) {
    base = 16;
    digit_set = "0123456789abcdefABCDEF";
    cell.remove_prefix(2);
  } else if (cell.starts_with('0')) {
    // The 0 is not removed, so "08" still has the digit 0 and reads as 0, whereas "0x" alone has
    // none.
    base = 8;
    digit_set = "01234567";
  }
  // The digits are cut out first because std::from_chars would itself accept a minus sign, as in
  // "0x-1".
  std::string_view digits = cell.substr(0, cell.find_first_not_of(digit_set));
  if (digits.empty()) return {CellNumberStatus::no_number, 0};
  long long magnitude = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(),
                                      magnitude, base);
  // This catches what does not fit in 64 bits. Smaller excesses are left to the 32-bit test below.
  if (error == std::errc::result_out_of_range || end != digits.data() + digits.size())
    return {CellNumberStatus::out_of_range, 0};
  long long value = negative ? -magnitude : magnitude;
  // Testing after the sign is applied accepts -2147483648 but refuses 2147483648.
  if (value < INT32_MIN || value > INT32_MAX)
    return {CellNumberStatus::out_of_range, 0};
  return {CellNumberStatus::number, static_cast<std::int32_t>(value)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view covers exactly the given bytes, with no terminator added after them.
  std::string_view cell(reinterpret_cast<const char*>(data), size);
  errno = EACCES;
  CellNumber got = parse_cell_number(cell);
  int got_errno = errno;
  CellNumber expected = read_plainly(cell);
  if (got.status != expected.status) std::abort();
  // Values are compared only for a number, since the status says everything about the other
  // results.
  if (got.status == CellNumberStatus::number && got.value != expected.value)
    std::abort();
  int expected_errno = expected.status == CellNumberStatus::number ? 0
                       : expected.status == CellNumberStatus::no_number ? EINVAL
                                                                        : ERANGE;
  if (got_errno != expected_errno) std::abort();
  return 0;
}
