// The command line as a user meets it: which names are taken, which are
// reported missing, the usage text, and what each form builds.

#include <ostream>

#include <gtest/gtest.h>

#include "run_romlink.h"

namespace {

// The output is compared with this byte for byte, spelling included. ROMLINK stands where the
// program's name goes, and the leading blank line belongs to the usage shown after missing names.
const char kUsage[] =
    "\n"
    "Usage: ROMLINK (--beg <filename>|--rom <filename>|[--end <filename>]|"
    "--csv <filename>) <filename>\n"
    "--beg <filename>: set the input filename of the begining part of the "
    "emulator to <filename>. Mandatory.\n"
    "--rom <filename>: set the input filename of the ROM file to <filename>. "
    "Mandatory.\n"
    "--end <filename>: set the input filename of the ending part of the "
    "emulator to <filename>. Optional.\n"
    "--csv <filename>: set the input filename of the CSV file to <filename>. "
    "Mandatory.\n"
    "<filename>: set the output filename of the resulting emulator binary to "
    "<filename>. Mandatory.\n";

// Replaces the seven letters of the placeholder, which occurs once in the text, so the search
// cannot fail.
std::string usage_for(const std::string& program) {
  std::string text = kUsage;
  text.replace(text.find("ROMLINK"), 7, program);
  return text;
}

// One command line, without the program's name, and everything it should leave behind.
struct FormCase {
  const char* name;
  std::vector<std::string> args;
  const char* out;  // "USAGE", "HELP" or "VERSION" for those texts
  const char* err;
  const char* written;  // the file built, or "" for none
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

// Missing names are reported in this fixed order, not in that of the command line. They end in
// "Success" because no file operation has failed.
const char kAllMissing[] =
    "Missing --beg filename: Success\n"
    "Missing --rom filename: Success\n"
    "Missing --csv filename: Success\n"
    "Missing output filename: Success\n";

// For forms in which some word was taken as the output name but no input was given.
const char kMissingThree[] =
    "Missing --beg filename: Success\n"
    "Missing --rom filename: Success\n"
    "Missing --csv filename: Success\n";

// An option takes the next word as its value whatever that word is: in "--beg --rom r", --beg gets
// "--rom", and r becomes an output name that the later o replaces. With no word after it, an
// option is itself an output name. The last value given wins, and an empty one counts as missing,
// so "" after o takes the output name away. --help and --version act only as the sole argument.
const FormCase kFormCases[] = {
    {"no_arguments", {}, "USAGE", kAllMissing, ""},
    {"usual",
     {"--beg", "b", "--rom", "r", "--csv", "c", "o"},
     "b: 10 bytes.\nr: 4096 bytes.\no: 4106 bytes.\n",
     "",
     "o"},
    {"positional_first",
     {"o", "--beg", "b", "--csv", "c", "--rom", "r"},
     "b: 10 bytes.\nr: 4096 bytes.\no: 4106 bytes.\n",
     "",
     "o"},
    {"with_end",
     {"--end", "e", "--beg", "b", "--rom", "r", "--csv", "c", "o"},
     "b: 10 bytes.\nr: 4096 bytes.\ne: 5 bytes.\no: 4111 bytes.\n",
     "",
     "o"},
    {"option_word_last_names_output",
     {"--beg", "b", "--rom", "r", "--csv", "c", "--end"},
     "b: 10 bytes.\nr: 4096 bytes.\n--end: 4106 bytes.\n",
     "",
     "--end"},
    {"option_word_taken_as_value",
     {"--beg", "--rom", "r", "--csv", "c", "o"},
     "USAGE",
     "Missing --rom filename: Success\n",
     ""},
    {"only_output_missing",
     {"--beg", "b", "--rom", "r", "--csv", "c"},
     "USAGE",
     "Missing output filename: Success\n",
     ""},
    {"empty_rom_argument",
     {"--beg", "b", "--rom", "", "--csv", "c", "o"},
     "USAGE",
     "Missing --rom filename: Success\n",
     ""},
    {"empty_argument_after_output",
     {"--beg", "b", "--rom", "r", "--csv", "c", "o", ""},
     "USAGE",
     "Missing output filename: Success\n",
     ""},
    {"end_alone", {"--end", "e"}, "USAGE", kAllMissing, ""},
    {"wrong_case_is_no_option",
     {"--BEG", "b", "--rom", "r", "--csv", "c", "o"},
     "USAGE",
     "Missing --beg filename: Success\n",
     ""},
    {"repeated_option_last_wins",
     {"--beg", "missing", "--beg", "b", "--rom", "r", "--csv", "c", "o"},
     "b: 10 bytes.\nr: 4096 bytes.\no: 4106 bytes.\n",
     "",
     "o"},
    {"repeated_positional_last_wins",
     {"first", "--beg", "b", "--rom", "r", "--csv", "c", "o"},
     "b: 10 bytes.\nr: 4096 bytes.\no: 4106 bytes.\n",
     "",
     "o"},
    {"help_alone", {"--help"}, "HELP", "", ""},
    {"version_alone", {"--version"}, "VERSION", "", ""},
    {"help_anywhere_else_is_a_file_name",
     {"--beg", "b", "--rom", "r", "--csv", "c", "--help"},
     "b: 10 bytes.\nr: 4096 bytes.\n--help: 4106 bytes.\n",
     "",
     "--help"},
    {"help_with_another_word", {"--help", "o"}, "USAGE", kMissingThree, ""},
    {"version_and_help_are_output_names",
     {"--version", "--help"},
     "USAGE",
     kMissingThree,
     ""},
    {"short_h_is_a_file_name", {"-h"}, "USAGE", kMissingThree, ""},
    {"missing_names_reported_before_any_file_is_tried",
     {"--rom", "nothing-here", "o"},
     "USAGE",
     "Missing --beg filename: Success\nMissing --csv filename: Success\n",
     ""},
};

class CommandLineForms : public testing::TestWithParam<FormCase> {};

TEST_P(CommandLineForms, BuildOrUsage) {
  const FormCase& c = GetParam();
  Workspace ws;
  Invocation run = ws.run(c.args);
  run.argv0 = "./romlink";
  Outcome outcome = run_romlink(run);
  std::string out = c.out;
  // The name that reaches the program can differ from the one passed, so the expected text is
  // built from the former.
  const std::string program = name_seen_by_program("./romlink");
  if (out == "USAGE") out = usage_for(program);
  // Help that was asked for is the same text without its leading newline.
  if (out == "HELP") out = usage_for(program).substr(1);
  if (out == "VERSION") out = "romlink " ROMLINK_VERSION "\n";
  EXPECT_EQ(outcome.out, out);
  EXPECT_EQ(outcome.err, c.err);
  // Missing names are no failure to the caller: the usage rows end with 0 just as the builds do.
  EXPECT_EQ(outcome.status, 0);
  // These are the words that a misread command line could turn into an output file. Exactly the
  // one in `written` may exist, and none when that is empty.
  for (const char* name :
       {"o", "--end", "first", "nothing-here", "--help", "--version", "-h"}) {
    EXPECT_EQ(file_exists(ws.path(name)), std::string(name) == c.written)
        << name;
  }
  if (*c.written != '\0') {
    // The ending part is expected by the row's name, so renaming "with_end" or adding another row
    // with --end means changing this too.
    EXPECT_EQ(
        read_file(ws.path(c.written)),
        ws.begin + ws.rom + (std::string(c.name) == "with_end" ? ws.end : ""));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineForms, testing::ValuesIn(kFormCases),
                         [](const auto& test) { return test.param.name; });

TEST(Usage, NamesTheProgramExactlyAsInvoked) {
  POSIX_ONLY("wine gives the program its Windows path as its name");
  Workspace ws;
  // A space, printf conversions and a backslash must come out literally, which fails if the name
  // is ever used as part of a format string.
  for (const char* program :
       {"/opt/tools dir/romlink", "romlink%s%d", "a\\b"}) {
    Invocation run = ws.run({});
    run.argv0 = program;
    Outcome outcome = run_romlink(run);
    EXPECT_EQ(outcome.out, usage_for(program));
    EXPECT_EQ(outcome.status, 0);
  }
}

TEST(Usage, ComesAfterTheMissingNamesWhenBothChannelsShareAFile) {
  POSIX_ONLY("wine writes console escapes when both channels share a file");
  Workspace ws;
  // Only --csv is left out, so a single error line precedes the usage.
  Invocation run = ws.run({"--beg", "b", "--rom", "r", "o"});
  run.argv0 = "romlink";
  // Both channels go to one file, so their order can be seen: the error line must already be there
  // when the usage is written.
  run.err = Sink::with_stdout;
  Outcome outcome = run_romlink(run);
  EXPECT_EQ(outcome.out,
            "Missing --csv filename: Success\n" + usage_for("romlink"));
  EXPECT_EQ(outcome.status, 0);
}

}  // namespace
