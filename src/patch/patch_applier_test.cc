/*
 * Checks how one patch cell is read as a number, and how one patch row is checked, printed and
 * stored into a ROM image. The number cases run as one parameterised test over a table of cells.
 * The row tests share a fixture that holds the image and captures standard output while a row is
 * applied. Refused rows end the process, so they run as death tests that compare the exit code and
 * the error line.
 */
#include "patch/patch_applier.h"

#include <cerrno>
#include <ostream>

#include <gtest/gtest.h>

#include "as_a_run.h"
#include "fixtures.h"

namespace {

constexpr CellNumberStatus kNumber = CellNumberStatus::number;
constexpr CellNumberStatus kNone = CellNumberStatus::no_number;
constexpr CellNumberStatus kRange = CellNumberStatus::out_of_range;

struct NumberCase {
  const char* cell;
  CellNumberStatus status;
  std::int32_t value;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show a failing case as its
// quoted cell text.
void PrintTo(const NumberCase& c, std::ostream* os) {
  *os << '"' << c.cell << '"';
}

// A leading 0x selects hexadecimal and a leading 0 octal, so "0779" stops at the 9 and gives 7 * 8
// + 7 = 63, while "08" gives just 0. The literals "\xa0" and "\x1c" are split from the 7 because a
// hex escape would otherwise swallow it as another digit. The smallest value is written as a
// subtraction because 2147483648 does not fit a 32-bit int.
const NumberCase kNumberCases[] = {
    // Bases, and where the digits end.
    {"0", kNumber, 0},
    {"16", kNumber, 16},
    {"0x10", kNumber, 16},
    {"0X1f", kNumber, 31},
    {"0xAbC", kNumber, 0xABC},
    {"020", kNumber, 16},
    {"010", kNumber, 8},
    {"08", kNumber, 0},
    {"0 x10", kNumber, 0},
    {"12abc", kNumber, 12},
    {"12 bytes", kNumber, 12},
    {"5 6", kNumber, 5},
    {"0x1g", kNumber, 1},
    {"1e5", kNumber, 1},
    {"0x10x", kNumber, 16},
    {"0779", kNumber, 63},
    // White space and signs.
    {" \t\n\v\f\r7", kNumber, 7},
    {"  42  ", kNumber, 42},
    {"+5", kNumber, 5},
    {"-5", kNumber, -5},
    {"-0", kNumber, 0},
    {"+0x10", kNumber, 16},
    {"-010", kNumber, -8},
    {"- 5", kNone, 0},
    {"+-5", kNone, 0},
    {"--5", kNone, 0},
    {"-", kNone, 0},
    {" -", kNone, 0},
    {"\xa0"
     "7",
     kNone, 0},  // no white space beyond the six
    {"\x1c"
     "7",
     kNone, 0},
    // Cells without a number.
    {"", kNone, 0},
    {"   ", kNone, 0},
    {"x10", kNone, 0},
    {"abc", kNone, 0},
    {"0x", kNone, 0},
    {"0X", kNone, 0},
    {"0xg", kNone, 0},
    {"-0x", kNone, 0},
    {"0x-1", kNone, 0},
    {"0x 1", kNone, 0},
    // The signed 32-bit range, the same in every base.
    {"2147483647", kNumber, 2147483647},
    {"2147483648", kRange, 0},
    {"-2147483648", kNumber, -2147483647 - 1},
    {"-2147483649", kRange, 0},
    {"0x7FFFFFFF", kNumber, 2147483647},
    {"0x80000000", kRange, 0},
    {"-0x80000000", kNumber, -2147483647 - 1},
    {"-0x80000001", kRange, 0},
    {"0xFFFFFFFF", kRange, 0},
    {"0x100000000", kRange, 0},
    {"017777777777", kNumber, 2147483647},
    {"020000000000", kRange, 0},
    {"-020000000000", kNumber, -2147483647 - 1},
    {"99999999999999999999999999", kRange, 0},
    {"-99999999999999999999999999", kRange, 0},
    {"0xFFFFFFFFFFFFFFFFFFFFFFFF1", kRange, 0},
    {"0000000000000000000000000001", kNumber, 1},
    {"0x0000000000000000000000007fffffff", kNumber, 2147483647},
};

class ParseCellNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(ParseCellNumber, FollowsTheNumberRules) {
  const NumberCase& c = GetParam();
  CellNumber number = parse_cell_number(c.cell);
  EXPECT_EQ(number.status, c.status);
  // A refused cell must also leave the value at 0, so that no partly read number gets out.
  EXPECT_EQ(number.value, c.status == kNumber ? c.value : 0);
}

// Every table entry becomes a test of its own, so one failing cell does not hide the others.
INSTANTIATE_TEST_SUITE_P(Cells, ParseCellNumber,
                         testing::ValuesIn(kNumberCases));

TEST(ParseCellNumber, ReadsOnlyTheCellsOwnBytes) {
  std::string text = "12345";
  // The view covers "12" of a longer buffer; reading on to the terminator would give 12345.
  EXPECT_EQ(parse_cell_number(std::string_view(text).substr(0, 2)).value, 12);
  // The explicit length of 3 keeps the zero byte and the 9 in the string; the zero byte ends the
  // number like any other non-digit.
  EXPECT_EQ(parse_cell_number(std::string("7\0"
                                          "9",
                                          3))
                .value,
            7);
}

class PatchRow : public testing::Test {
 protected:
  void SetUp() override { rom = pattern_bytes(4096, 11); }

  // Applies the row and returns the progress line it printed.
  std::string apply(std::vector<ByteString> cells) {
    // The capture of descriptor 1 has to begin before the row is applied, or the progress line
    // would be missed.
    CapturedFd out(1);
    apply_patch_row(CsvRow{std::move(cells)}, rom, "game.bin", 7);
    return out.finish();
  }

  std::string rom;
};

TEST_F(PatchRow, StoresTheLowByteOfTheValueAtTheOffset) {
  struct Case {
    std::vector<ByteString> cells;
    std::size_t offset;
    unsigned char stored;
    const char* line;
  };
  // The printed line repeats cell 3 as it was written, spaces included, but gives the offset in
  // decimal. Only the low byte is stored: 511 is 0x1FF and leaves 255, 256 leaves 0, and -1 leaves
  // 255. Offsets agree by value, not by spelling: " 0012" is octal for 10 and matches "+10".
  const Case cases[] = {
      {{"16", "16", "1"}, 16, 1, "game.bin: byte 1 patched at offset 16.\n"},
      {{"0x10", "16", "2"}, 16, 2, "game.bin: byte 2 patched at offset 16.\n"},
      {{"020", "0x10", "3"}, 16, 3, "game.bin: byte 3 patched at offset 16.\n"},
      {{"0", "0", "0"}, 0, 0, "game.bin: byte 0 patched at offset 0.\n"},
      {{"4095", "4095", "0xFF"},
       4095,
       255,
       "game.bin: byte 0xFF patched at offset 4095.\n"},
      {{"1", "1", "255"}, 1, 255, "game.bin: byte 255 patched at offset 1.\n"},
      {{"2", "2", "0377"},
       2,
       255,
       "game.bin: byte 0377 patched at offset 2.\n"},
      {{"3", "3", "-1"}, 3, 255, "game.bin: byte -1 patched at offset 3.\n"},
      {{"4", "4", "511"}, 4, 255, "game.bin: byte 511 patched at offset 4.\n"},
      {{"5", "5", "256"}, 5, 0, "game.bin: byte 256 patched at offset 5.\n"},
      {{"6", "6", "-256"}, 6, 0, "game.bin: byte -256 patched at offset 6.\n"},
      {{"7", "7", "-2147483648"},
       7,
       0,
       "game.bin: byte -2147483648 patched at offset 7.\n"},
      {{"8", "8", " 9 "}, 8, 9, "game.bin: byte  9  patched at offset 8.\n"},
      {{"9", "9", "08"}, 9, 0, "game.bin: byte 08 patched at offset 9.\n"},
      {{"10", "10", "12 bytes"},
       10,
       12,
       "game.bin: byte 12 bytes patched at offset 10.\n"},
      {{"11", "11", "4", "a comment", "zz"},
       11,
       4,
       "game.bin: byte 4 patched at offset 11.\n"},
      {{" 0012", "+10", "5"},
       10,
       5,
       "game.bin: byte 5 patched at offset 10.\n"},
  };
  for (const Case& c : cases) {
    // Starts each case from the fresh pattern, so bytes patched by earlier cases do not carry
    // over.
    SetUp();
    // Comparing the whole image, with just one byte changed, also catches a write anywhere else.
    std::string expected = rom;
    expected[c.offset] = static_cast<char>(c.stored);
    EXPECT_EQ(apply(c.cells), c.line);
    EXPECT_EQ(rom, expected) << c.line;
  }
}

TEST_F(PatchRow, ShortRowsAreCheckedButPatchNothing) {
  // 5000 and -1 lie outside the image, yet without a third cell they are not refused.
  const std::vector<ByteString> rows[] = {
      {"7"}, {"7", "7"}, {"5000", "5000"}, {"-1", "-1"}};
  for (const auto& cells : rows) {
    std::string before = rom;
    EXPECT_EQ(apply(cells), "");
    EXPECT_EQ(rom, before);
  }
}

// Each refusal, with the order of the checks inside a row: a mismatch
// before cell 3 is read, a cell without a number before the range test.
TEST_F(PatchRow, RefusedRowsEndTheRun) {
  struct Case {
    std::vector<ByteString> cells;
    // A regular expression for the standard error output; its anchors allow nothing before or
    // after the one line.
    const char* err;
  };
  // "5", "6", "zz" has two faults and reports the mismatch; "5000", "5000", "zz" reports the
  // invalid number although 5000 is past the end. 4096 is the first offset refused, as 4095 is the
  // last byte.
  const Case cases[] = {
      {{"5", "6", "1"}, "^Offsets mismatch at line 7: Success\n$"},
      {{"7", "8"}, "^Offsets mismatch at line 7: Success\n$"},
      {{"5", "6", "zz"}, "^Offsets mismatch at line 7: Success\n$"},
      {{"4096", "4096", "0"}, "^Offset overflows at line 7: Success\n$"},
      {{"-1", "-1", "0"}, "^Offset overflows at line 7: Success\n$"},
      {{"5000", "5000", "zz"},
       "^Invalid number at line 7: Invalid argument\n$"},
      {{"1", "1", ""}, "^Invalid number at line 7: Invalid argument\n$"},
      {{""}, "^Invalid number at line 7: Invalid argument\n$"},
      {{"x", "1", "1"}, "^Invalid number at line 7: Invalid argument\n$"},
      {{"1", "0x", "1"}, "^Invalid number at line 7: Invalid argument\n$"},
      {{"2147483648", "1", "1"},
       "^Number out of range at line 7: Numerical result out of range\n$"},
      {{"1", "1", "0xFFFFFFFF"},
       "^Number out of range at line 7: Numerical result out of range\n$"},
  };
  for (const Case& c : cases) {
    // The row runs in a child process that must exit with code 1, so the loop goes on and this
    // process's image stays unchanged.
    EXPECT_EXIT(end_as_a_run([&] {
                  apply_patch_row(CsvRow{c.cells}, rom, "game.bin", 7);
                }),
                testing::ExitedWithCode(1), c.err);
  }
}

}  // namespace
