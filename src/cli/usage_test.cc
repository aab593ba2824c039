/*
 * Checks the lines on missing names together with is_complete, over a table of option records.
 * Each case captures standard error while report_missing runs and compares the text as a whole, so
 * the order and number of lines count too.
 */
#include "cli/usage.h"

#include <cerrno>

#include <ostream>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

struct MissingCase {
  const char* name;
  BuildOptions options;
  // Empty when no mandatory name is missing; the test derives the expected completeness from that.
  const char* expected_lines;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

// begin, rom, end, csv, output
const MissingCase kMissingCases[] = {
    {"none_given",
     {},
     "Missing --beg filename: Success\n"
     "Missing --rom filename: Success\n"
     "Missing --csv filename: Success\n"
     "Missing output filename: Success\n"},
    {"all_given_without_end", {"b", "r", "", "c", "o"}, ""},
    {"all_given_with_end", {"b", "r", "e", "c", "o"}, ""},
    {"only_output_missing",
     {"b", "r", "e", "c", ""},
     "Missing output filename: Success\n"},
    {"end_alone_is_no_help",
     {"", "", "e", "", ""},
     "Missing --beg filename: Success\n"
     "Missing --rom filename: Success\n"
     "Missing --csv filename: Success\n"
     "Missing output filename: Success\n"},
    {"rom_and_csv_missing",
     {"b", "", "", "", "o"},
     "Missing --rom filename: Success\n"
     "Missing --csv filename: Success\n"},
    {"only_begin_missing",
     {"", "r", "", "c", "o"},
     "Missing --beg filename: Success\n"},
};

class ReportMissing : public testing::TestWithParam<MissingCase> {};

TEST_P(ReportMissing, WritesOneLinePerMissingNameInOrder) {
  const MissingCase& c = GetParam();
  CapturedFd err(2);
  // Error 0 is described as Success, which is why that word ends each expected line in the table.
  report_missing(c.options, 0);
  EXPECT_EQ(err.finish(), c.expected_lines);
  // A text that starts with its terminator is empty, so is_complete must be true exactly when no
  // line is expected.
  EXPECT_EQ(is_complete(c.options), *c.expected_lines == '\0');
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportMissing, testing::ValuesIn(kMissingCases),
                         [](const auto& test) { return test.param.name; });

TEST(ReportMissing, DescribesTheErrorAlreadyRecorded) {
  CapturedFd err(2);
  // The description follows the argument: ENOENT here takes the place of Success.
  report_missing({"b", "r", "", "", "o"}, ENOENT);
  EXPECT_EQ(err.finish(),
            "Missing --csv filename: No such file or directory\n");
}

}  // namespace
