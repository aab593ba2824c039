#include "cli/command_line.h"

#include <ostream>

#include <gtest/gtest.h>

namespace {

struct ParseCase {
  const char* name;
  std::vector<std::string> args;  // after the program's own path
  BuildOptions expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// begin, rom, end, csv, output
const ParseCase kParseCases[] = {
    {"nothing", {}, {}},
    {"usual",
     {"--beg", "A", "--rom", "B", "--csv", "C", "O"},
     {"A", "B", "", "C", "O"}},
    {"all_five",
     {"--beg", "A", "--rom", "B", "--end", "E", "--csv", "C", "O"},
     {"A", "B", "E", "C", "O"}},
    {"positional_first", {"O", "--beg", "A"}, {"A", "", "", "", "O"}},
    {"positional_between",
     {"--beg", "A", "O", "--rom", "B"},
     {"A", "B", "", "", "O"}},
    {"option_word_as_value",
     {"--beg", "--rom", "B"},
     {"--rom", "", "", "", "B"}},
    {"dashes_as_value", {"--csv", "--x", "O"}, {"", "", "", "--x", "O"}},
    {"option_word_last_is_output",
     {"--beg", "A", "--csv"},
     {"A", "", "", "", "--csv"}},
    {"lone_option_word", {"--end"}, {"", "", "", "", "--end"}},
    {"repeated_option_last_wins",
     {"--beg", "A", "--beg", "B"},
     {"B", "", "", "", ""}},
    {"repeated_positional_last_wins", {"A", "B"}, {"", "", "", "", "B"}},
    {"wrong_case_is_positional", {"--BEG", "A"}, {"", "", "", "", "A"}},
    {"no_prefix_match", {"--begin", "A", "-b"}, {"", "", "", "", "-b"}},
    {"no_equals_form", {"--beg=A"}, {"", "", "", "", "--beg=A"}},
    {"empty_value_stays_empty", {"--beg", "", "O"}, {"", "", "", "", "O"}},
    {"empty_value_replaces_earlier",
     {"--rom", "B", "--rom", ""},
     {"", "", "", "", ""}},
    {"empty_positional_replaces_earlier", {"O", ""}, {"", "", "", "", ""}},
    {"names_kept_byte_for_byte",
     {"--beg", " a b\t", "--rom", "X/../Y", "ä\n"},
     {" a b\t", "X/../Y", "", "", "ä\n"}},
    {"value_may_be_the_same_word",
     {"--rom", "--rom", "--rom"},
     {"", "--rom", "", "", "--rom"}},
};

class ParseCommandLine : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLine, FillsTheRecord) {
  const ParseCase& c = GetParam();
  std::vector<std::string> arguments{"romlink"};
  arguments.insert(arguments.end(), c.args.begin(), c.args.end());
  BuildOptions options = parse_command_line(arguments);
  EXPECT_EQ(options.begin_path, c.expected.begin_path);
  EXPECT_EQ(options.rom_path, c.expected.rom_path);
  EXPECT_EQ(options.end_path, c.expected.end_path);
  EXPECT_EQ(options.csv_path, c.expected.csv_path);
  EXPECT_EQ(options.output_path, c.expected.output_path);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique,
// which binds the name column of the table.
INSTANTIATE_TEST_SUITE_P(Cases, ParseCommandLine,
                         testing::ValuesIn(kParseCases),
                         [](const auto& test) { return test.param.name; });

// The name does not clash with the parameterized suite, which is registered as
// Cases/ParseCommandLine.
TEST(ParseCommandLine, NeverReadsTheProgramPath) {
  // If index 0 were parsed, this word, with nothing after it, would become the output name.
  BuildOptions options = parse_command_line({"--beg"});
  EXPECT_EQ(options.begin_path, "");
  EXPECT_EQ(options.output_path, "");
  // With no arguments the loop condition 1 < 0 is false at once, so nothing is indexed.
  EXPECT_EQ(parse_command_line({}).output_path, "");
}

}  // namespace
