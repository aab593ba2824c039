// Patch lists as a user writes them: what gets patched and printed, each
// refusal with its line number, and lists that patch nothing.

#include <ostream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "run_romlink.h"

using namespace std::string_literals;

namespace {

// Runs romlink on small hand-written patch lists and compares what it prints, its exit status and
// the image it writes with exact expected values. Tests build a fresh Workspace, write the list
// into it, start the program and then read the files back. Lists that patch, lists that patch
// nothing and lists that are refused are covered in turn, the last two mostly as tables of cases
// fed to one parameterized test body. The expected output follows the program's order of work:
// load the parts, apply rows one by one, then write the image.
const std::vector<std::string> kArgs = {"--beg", "b",        "--rom", "r",
                                        "--csv", "list.csv", "o"};
// Printed once both parts are loaded and before any patch line, so expected outputs in these tests
// start with it, even when the list is refused.
const char kLoaded[] = "b: 10 bytes.\nr: 4096 bytes.\n";

// Works on its own copy of the ROM, so the caller's bytes stay as they were for later comparison.
// Pairs apply in order, so a later one wins at the same offset. Offsets are not checked and must
// lie inside `rom`.
std::string patched(std::string rom,
                    std::initializer_list<std::pair<std::size_t, int>> bytes) {
  for (auto [offset, value] : bytes) rom[offset] = static_cast<char>(value);
  return rom;
}

TEST(Patching, PatchesTheImageNotTheRomFile) {
  Workspace ws;
  // Offsets may be decimal, hexadecimal or octal: 07777 is 4095, the last byte of the 4096-byte
  // ROM. A fourth cell is ignored. Offset 16 is patched twice, first with 7 and then with 0377.
  write_file(ws.path("list.csv"),
             "offset,offset,value\n"
             "0,0,0xC0\n"
             "16,0x10, 7 \n"
             "4095,07777,-1,last byte\n"
             "16,16,0377\n");
  Outcome outcome = ws.romlink(kArgs);
  // The value is echoed as its cell was written, spaces included, so " 7 " gives two blanks on
  // either side. The total is 10 + 4096 = 4106 bytes.
  EXPECT_EQ(outcome.out, std::string(kLoaded) +
                             "o: byte 0xC0 patched at offset 0.\n"
                             "o: byte  7  patched at offset 16.\n"
                             "o: byte -1 patched at offset 4095.\n"
                             "o: byte 0377 patched at offset 16.\n"
                             "o: 4106 bytes.\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  // Offsets count from the start of the ROM, not of the output: offset 0 lands at byte 10 of the
  // file, behind the beginning part. The value -1 is stored as 0xFF, and the later row's 0377,
  // also 0xFF, replaces the 7 at offset 16.
  EXPECT_EQ(read_file(ws.path("o")),
            ws.begin + patched(ws.rom, {{0, 0xC0}, {16, 0xFF}, {4095, 0xFF}}));
  EXPECT_EQ(read_file(ws.path("r")), ws.rom);
}

TEST(Patching, ReadsListsWithCrLfLineEndsAndAnEndOfTextMark) {
  Workspace ws;
  // The 0x1A byte ends the list, so the row 5,5,6 after it is not applied, while 3,3,4 counts
  // although no line end follows it. The literal is split there because a hex escape would
  // otherwise take in the digit 5.
  write_file(ws.path("list.csv"),
             "h\r\n1,1,2\r\n3,3,4\x1a"
             "5,5,6\r\n");
  Outcome outcome = ws.romlink(kArgs);
  EXPECT_EQ(outcome.out, std::string(kLoaded) +
                             "o: byte 2 patched at offset 1.\n"
                             "o: byte 4 patched at offset 3.\n"
                             "o: 4106 bytes.\n");
  EXPECT_EQ(read_file(ws.path("o")),
            ws.begin + patched(ws.rom, {{1, 2}, {3, 4}}));
}

TEST(Patching, ShowsTheCellAsWrittenIncludingALoneCarriageReturn) {
  Workspace ws;
  // Only a carriage return right before a line feed belongs to the line end. This one has no line
  // feed after it, so it stays in the cell and is echoed, and the value still reads as 2.
  write_file(ws.path("list.csv"), "h\n1,1,2\r");
  Outcome outcome = ws.romlink(kArgs);
  EXPECT_EQ(outcome.out, std::string(kLoaded) +
                             "o: byte 2\r patched at offset 1.\n"
                             "o: 4106 bytes.\n");
}

struct NothingCase {
  const char* name;
  const char* csv_path;  // "list.csv" holds `contents`
  std::string contents;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Failures then show the case name instead of a dump of the struct's bytes.
void PrintTo(const NothingCase& c, std::ostream* os) { *os << c.name; }

// The first line is skipped whatever it holds, so "0,0,1" alone patches nothing. Rows with fewer
// than three cells are passed over, and 5000,5000 shows that the range check is not reached
// without a value cell, though 5000 lies beyond the ROM. Two-cell rows still need equal offsets,
// as the refusal table shows.
const NothingCase kNothingCases[] = {
    {"missing_list", "missing.csv", ""},
    {"empty_list", "list.csv", ""},
    {"header_only", "list.csv", "offset,offset,value\n"},
    {"header_only_without_line_feed", "list.csv", "offset,offset,value"},
    {"first_row_is_the_header", "list.csv", "0,0,1\n"},
    {"end_of_text_mark_first", "list.csv",
     "\x1a"
     "h\n1,1,1\n"},
    {"short_rows_only", "list.csv", "h\n7\n7,7\n5000,5000\n"},
    // Lists that do not exist either: a directory on the way is absent,
    // or is a file.
    {"missing_directory", "none/list.csv", ""},
    {"under_a_file", "b/list.csv", ""},
};

class NothingToPatch : public testing::TestWithParam<NothingCase> {};

TEST_P(NothingToPatch, WritesTheImageAsLoaded) {
  const NothingCase& c = GetParam();
  Workspace ws;
  // Written for each case, even those whose path names another file, where it goes unused.
  write_file(ws.path("list.csv"), c.contents);
  Outcome outcome =
      ws.romlink({"--beg", "b", "--rom", "r", "--csv", c.csv_path, "o"});
  EXPECT_EQ(outcome.out, std::string(kLoaded) + "o: 4106 bytes.\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(read_file(ws.path("o")), ws.begin + ws.rom);
}

// The case name becomes part of the test name, so it must be unique in its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lists, NothingToPatch,
                         testing::ValuesIn(kNothingCases),
                         [](const auto& test) { return test.param.name; });

// A list that exists but cannot be read must not pass for an empty one:
// the build would lack every patch and still report success. (A directory
// for a list is a case of DirectoryAsInput.) Run by root, romlink runs as
// nobody, so that permissions apply.
TEST(UnreadableList, EndsTheRunWithTheReason) {
  POSIX_ONLY("permission bits");
  Workspace ws;
  write_file(ws.path("locked.csv"), "h\n0,0,1\n");
  ASSERT_EQ(::chmod(ws.path("locked.csv").c_str(), 0), 0);
  write_file(ws.path("o"), "keep me");
  Invocation run =
      ws.run({"--beg", "b", "--rom", "r", "--csv", "locked.csv", "o"});
  if (::geteuid() == 0) run.user = kNobody;
  Outcome outcome = run_romlink(run);
  EXPECT_EQ(outcome.out, kLoaded);
  EXPECT_EQ(outcome.err, "Unable to open file locked.csv: Permission denied\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(read_file(ws.path("o")), "keep me");
}

struct RefusalCase {
  const char* name;
  std::string contents;
  const char* patch_lines;  // printed before the refusal
  const char* err;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

const RefusalCase kRefusalCases[] = {
    {"mismatch", "h\n1,1,1\n5,6,1\n", "o: byte 1 patched at offset 1.\n",
     "Offsets mismatch at line 3: Success\n"},
    {"mismatch_in_a_two_cell_row", "h\n7,8\n", "",
     "Offsets mismatch at line 2: Success\n"},
    {"mismatch_wins_over_missing_value", "h\n5,6,zz\n", "",
     "Offsets mismatch at line 2: Success\n"},
    {"overflow", "h\n0,0,1\n1,1,2\n4096,4096,0\n",
     "o: byte 1 patched at offset 0.\no: byte 2 patched at offset 1.\n",
     "Offset overflows at line 4: Success\n"},
    {"negative_offset", "h\n-1,-1,0\n", "",
     "Offset overflows at line 2: Success\n"},
    {"missing_value_wins_over_overflow", "h\n5000,5000,zz\n", "",
     "Invalid number at line 2: Invalid argument\n"},
    {"empty_value_cell", "h\n1,1,\n", "",
     "Invalid number at line 2: Invalid argument\n"},
    {"empty_line_between_rows", "h\n1,1,1\n\n2,2,2\n",
     "o: byte 1 patched at offset 1.\n",
     "Invalid number at line 3: Invalid argument\n"},
    {"two_line_feeds_at_the_end", "h\n1,1,1\n\n",
     "o: byte 1 patched at offset 1.\n",
     "Invalid number at line 3: Invalid argument\n"},
    {"hex_prefix_alone", "h\n0x,0,0\n", "",
     "Invalid number at line 2: Invalid argument\n"},
    {"out_of_range", "h\n0,0,0\n0x80000000,0,0\n",
     "o: byte 0 patched at offset 0.\n",
     "Number out of range at line 3: Numerical result out of range\n"},
    {"out_of_range_value", "h\n1,1,2147483648\n", "",
     "Number out of range at line 2: Numerical result out of range\n"},
    {"line_numbers_with_crlf", "h\r\n1,1,1\r\n2,2,2\r\n3,4,5\r\n",
     "o: byte 1 patched at offset 1.\no: byte 2 patched at offset 2.\n",
     "Offsets mismatch at line 4: Success\n"},
};

class RefusedRow : public testing::TestWithParam<RefusalCase> {};

// A refused row ends the run before the output file is opened: the lines
// of earlier rows stay printed and an existing output keeps its contents.
TEST_P(RefusedRow, EndsTheRunAndLeavesTheOutputAlone) {
  const RefusalCase& c = GetParam();
  Workspace ws;
  write_file(ws.path("list.csv"), c.contents);
  write_file(ws.path("o"), "keep me");
  // With stdout and stderr sharing one sink, the refusal must come after the patch lines; separate
  // sinks cannot show that order.
  for (Sink err : {Sink::file, Sink::with_stdout}) {
    Invocation run = ws.run(kArgs);
    run.err = err;
    Outcome outcome = run_romlink(run);
    std::string before = std::string(kLoaded) + c.patch_lines;
    if (err == Sink::with_stdout) {
      EXPECT_EQ(outcome.out, before + c.err);
    } else {
      EXPECT_EQ(outcome.out, before);
      EXPECT_EQ(outcome.err, c.err);
    }
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(read_file(ws.path("o")), "keep me");
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, RefusedRow, testing::ValuesIn(kRefusalCases),
                         [](const auto& test) { return test.param.name; });

TEST(RefusedRow, CreatesNoOutputFile) {
  Workspace ws;
  // Unlike the cases above, no output exists beforehand, so a file found afterwards could only
  // come from the refused run.
  write_file(ws.path("list.csv"), "h\n5,6,1\n");
  EXPECT_EQ(ws.romlink(kArgs).status, 1);
  EXPECT_FALSE(file_exists(ws.path("o")));
}

TEST(Patching, ALineTooLongForMemoryEndsTheRun) {
  POSIX_ONLY("an address-space limit");
  NOT_UNDER_AN_EMULATOR("an address-space limit caps QEMU's own");
  SKIP_IF_SANITIZED();
  Workspace ws;
  // One line of 512 MiB zero bytes, made as a sparse file.
  write_file(ws.path("list.csv"), "header\n");
  ASSERT_EQ(::truncate(ws.path("list.csv").c_str(), 512L << 20), 0);
  write_file(ws.path("o"), "keep me");
  Invocation run = ws.run(kArgs);
  // Half the length of the line, so it cannot fit in memory however the buffer grows.
  run.address_space_limit = 256UL << 20;
  Outcome outcome = run_romlink(run);
  EXPECT_EQ(outcome.out, kLoaded);
  EXPECT_EQ(outcome.err, "Cannot allocate memory\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(read_file(ws.path("o")), "keep me");
}

}  // namespace
