#include "patch/csv_reader.h"

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "byte_string_printer.h"
#include "fixtures.h"

using namespace std::string_literals;

namespace {

using Rows = std::vector<std::vector<ByteString>>;

// Every row a file yields, and whether its last line ended without a line
// feed (the input was then at its end, not failed, after that line).
struct Reading {
  Rows rows;
  bool last_line_at_end = false;
};

Reading read_all(const std::string& path) {
  Reading reading;
  CsvInput input = open_csv_input(path);
  CsvRow row;
  // The bound keeps a reader that never fails from hanging the test: the loop runs out and the
  // check of failed() below reports it.
  for (int guard = 0; guard < 1000000; ++guard) {
    read_next_row(input, row);
    if (input.failed()) break;
    reading.rows.push_back(row.cells);
    // Set only after a read that gave a row, so it describes the last row kept. With no rows it
    // stays false.
    reading.last_line_at_end = input.state == CsvInput::State::at_end;
  }
  // A read that obtained nothing leaves one empty cell, and so does every
  // read after it.
  EXPECT_EQ(row.cells, std::vector<ByteString>{""});
  read_next_row(input, row);
  EXPECT_TRUE(input.failed());
  EXPECT_EQ(row.cells, std::vector<ByteString>{""});
  return reading;
}

struct ReaderCase {
  const char* name;
  std::string bytes;
  Rows rows;
  bool last_line_at_end;
};

// GoogleTest calls this to show a case in its messages. The name is enough, where the bytes could
// be 64 KiB long.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

// Must stay above the table, which uses it while both are initialized in the order they are
// written.
const std::string kLong(65535, 'a');  // with one more byte, fills a buffer

// The long cases put the bytes that matter on a buffer's edge: in kLong + "\r\nb\n" the CR is byte
// 65536, the last of the first buffer, and its LF starts the second. Literals are split after \x1a
// where a letter such as c follows, since the escape would take it as another hexadecimal digit.
// The s suffix keeps the bytes after a \0.
const ReaderCase kReaderCases[] = {
    {"three_cells", "a,b,c\n", {{"a", "b", "c"}}, false},
    {"trailing_comma", "a,b,\n", {{"a", "b", ""}}, false},
    {"lone_comma", ",\n", {{"", ""}}, false},
    {"two_commas", ",,\n", {{"", "", ""}}, false},
    {"empty_line_first", "\nx\n", {{""}, {"x"}}, false},
    {"ends_with_two_line_feeds",
     "h\n1,1,1\n\n",
     {{"h"}, {"1", "1", "1"}, {""}},
     false},
    {"last_line_without_line_feed", "h\n1,2", {{"h"}, {"1", "2"}}, true},
    {"empty_file", "", {}, false},
    {"blanks_kept", " 1 ,\t2\t\n", {{" 1 ", "\t2\t"}}, false},
    {"quotes_not_special", "\"a,b\",c\n", {{"\"a", "b\"", "c"}}, false},
    {"crlf_like_lf", "h\r\n1,1,1\r\n", {{"h"}, {"1", "1", "1"}}, false},
    {"lone_cr_in_cell", "a\rb,c\n", {{"a\rb", "c"}}, false},
    {"cr_last_byte", "h\na\r", {{"h"}, {"a\r"}}, true},
    {"cr_cr_lf", "a\r\r\nb\n", {{"a\r"}, {"b"}}, false},
    {"lf_cr", "a\n\rb\n", {{"a"}, {"\rb"}}, false},
    {"eof_mark_mid_line",
     "h\nab\x1a"
     "cd\nef\n",
     {{"h"}, {"ab"}},
     true},
    {"eof_mark_at_start",
     "\x1a"
     "a\n",
     {},
     false},
    {"eof_mark_after_line_feed",
     "a\n\x1a"
     "b\n",
     {{"a"}},
     false},
    {"eof_mark_after_cr", "a\r\x1a\n", {{"a\r"}}, true},
    {"other_bytes_kept",
     "\xef\xbb\xbfh\0,\x7f\xff\n"s,
     {{"\xef\xbb\xbfh\0"s, "\x7f\xff"}},
     false},
    {"crlf_across_buffers", kLong + "\r\nb\n", {{kLong}, {"b"}}, false},
    {"cr_at_buffer_end", kLong + "\rb\n", {{kLong + "\rb"}}, false},
    {"cr_at_buffer_end_then_eof_mark",
     kLong + "\r\x1a\n",
     {{kLong + "\r"}},
     true},
    {"eof_mark_starts_second_buffer",
     kLong + "a\x1a"
             "b\n",
     {{kLong + "a"}},
     true},
};

class ReadNextRow : public testing::TestWithParam<ReaderCase> {};

TEST_P(ReadNextRow, YieldsTheLinesCells) {
  const ReaderCase& c = GetParam();
  TempDir dir;
  write_file(dir.path("list.csv"), c.bytes);
  Reading reading = read_all(dir.path("list.csv"));
  EXPECT_EQ(reading.rows, c.rows);
  EXPECT_EQ(reading.last_line_at_end, c.last_line_at_end);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ReadNextRow, testing::ValuesIn(kReaderCases),
                         [](const auto& test) { return test.param.name; });

// A list that does not exist is an empty one, with nothing to report: its
// name, or a directory on its way, is absent, or its name is empty.
TEST(ReadNextRow, AListThatDoesNotExistYieldsNothingAndNoError) {
  TempDir dir;
  write_file(dir.path("file"), "h\n1,1,1\n");
  // The third path uses the regular file written above as if it were a directory.
  const std::string paths[] = {dir.path("missing"), dir.path("none/list"),
                               dir.path("file/list"), ""};
  for (const std::string& path : paths) {
    CsvInput input = open_csv_input(path);
    // The reason for the failed open stays in file.error, while input.error is 0. apply_patch_list
    // looks only at the latter, which is how an absent list passes for an empty one.
    EXPECT_NE(input.file.error, 0) << path;
    EXPECT_TRUE(input.failed()) << path;
    EXPECT_EQ(input.error, 0) << path;
    EXPECT_TRUE(read_all(path).rows.empty()) << path;
  }
}

TEST(ReadNextRow, AReadErrorAfterSomeLinesEndsTheInputAndIsKept) {
  int terminal = terminal_yielding("h\n1,1,1\n2,2");
  if (terminal < 0) GTEST_SKIP() << "no pseudo-terminal here";
  CsvInput input;
  // The input is put together by hand because there is a descriptor and no path to open. The
  // buffer has 65536 bytes, one more than kLong.
  input.file = InputFile(terminal);
  input.state = CsvInput::State::readable;
  input.buffer = std::make_unique<char[]>(std::size_t{64} * 1024);
  CsvRow row;
  read_next_row(input, row);
  read_next_row(input, row);
  EXPECT_EQ(row.cells, (std::vector<ByteString>{"1", "1", "1"}));
  EXPECT_EQ(input.error, 0);
  // The bytes obtained before the error still make a row, although no LF ends them. The error is
  // already recorded with that row, and only the next read fails.
  read_next_row(input, row);
  EXPECT_EQ(row.cells, (std::vector<ByteString>{"2", "2"}));
  EXPECT_EQ(input.state, CsvInput::State::at_end);
  EXPECT_EQ(input.error, EIO);
  read_next_row(input, row);
  EXPECT_TRUE(input.failed());
}

TEST(ReadNextRow, ManyLongLinesStayWhole) {
  TempDir dir;
  std::string bytes;
  Rows expected;
  for (unsigned i = 0; i < 3000; ++i) {
    // Cells run from 0 to 96 bytes, and the whole file is larger than two buffers, so some lines
    // lie across a buffer's edge.
    std::string cell = pattern_bytes(i % 97, i);
    // These four bytes would end a cell, a line or the input, or vanish before an LF. Replacing
    // them lets the expected cell equal the written one.
    for (char& byte : cell)
      if (byte == '\n' || byte == '\r' || byte == ',' || byte == '\x1a')
        byte = '.';
    // Odd lines end in CR LF and even ones in LF, so both endings are mixed in one file.
    bytes += cell + "," + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
    expected.push_back({cell, std::to_string(i)});
  }
  write_file(dir.path("list.csv"), bytes);
  EXPECT_EQ(read_all(dir.path("list.csv")).rows, expected);
}

}  // namespace
