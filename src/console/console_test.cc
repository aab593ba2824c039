/*
 * Checks the exact bytes that the console functions put on descriptors 1 and 2. Tests that make
 * standard output fail or end the run do so in a child process, because the buffer and its failure
 * flag are shared by the whole process. Text from print_formatted stays in the buffer until a
 * flush, so a progress line or the end of the run has to follow before it can be seen.
 */
#include "console/console.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "as_a_run.h"
#include "fixtures.h"

using namespace std::string_literals;

namespace {

TEST(ReportLine, WritesPiecesBackToBackAndOneNewline) {
  CapturedFd out(1);
  // The u suffix matters: Piece takes counts of unsigned types only.
  report_line({"a.bin", ": ", 4096u, " bytes."});
  // The length 8 carries the text past its zero byte, and the count 0 still prints one digit.
  report_line({std::string_view("nul\0byte", 8), 0u});
  // Its 20 digits are the most a 64-bit count can have and fill append_decimal's array exactly.
  report_line({std::numeric_limits<std::uint64_t>::max()});
  report_line({});
  EXPECT_EQ(out.finish(),
            "a.bin: 4096 bytes.\n"
            "nul\0byte0\n"
            "18446744073709551615\n"
            "\n"s);
}

TEST(PrintFormatted, ReplacesEachPlaceholderWithTheNextText) {
  CapturedFd out(1);
  // Inserted text is not scanned again, so the %s inside it stays.
  print_formatted("[%s|%s]", {"one", "%s two"});
  print_formatted("100%% %d %", {});
  // With no text left to insert, the placeholder itself is written.
  print_formatted("left %s", {});
  // Buffered until the next flush, and in order with progress lines.
  report_line({"!"});
  EXPECT_EQ(out.finish(), "[one|%s two]100%% %d %left %s!\n");
}

TEST(ErrorLine, AppendsTheDescriptionOfItsError) {
  struct Case {
    const char* message;
    int error;
    const char* line;
  };
  const Case cases[] = {
      {"Missing --beg filename", 0, "Missing --beg filename: Success\n"},
      {"Unable to open file x", ENOENT,
       "Unable to open file x: No such file or directory\n"},
      {"", EISDIR, "Is a directory\n"},
      {"Odd", 4242, "Odd: Unknown error 4242\n"},
  };
  for (const Case& c : cases) {
    CapturedFd err(2);
    error_line({c.message}, c.error);
    EXPECT_EQ(err.finish(), c.line);
  }
}

// The line describes the error it is given, whatever errno holds.
TEST(ErrorLine, DescribesTheErrorItIsGiven) {
  CapturedFd err(2);
  // Differs from both errors passed below, so a line built from errno would show.
  errno = ENOENT;
  error_line({"Image too large for binary o"}, EFBIG);
  // Stays 0 if fail_with does not throw, which the check on status would catch.
  int status = 0;
  try {
    fail_with({"Unable to load file b"}, ENOMEM);
  } catch (const RunEnded& ended) {
    status = ended.status;
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.finish(),
            "Image too large for binary o: File too large\n"
            "Unable to load file b: Cannot allocate memory\n");
}

// Buffered text and a progress line reach standard output whole and in
// order, wherever it goes.
TEST(ReportLine, WritesWholeLinesToEveryKindOfOutput) {
  TempDir dir;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int targets[] = {
      ends[1],
      ::open(dir.path("out").c_str(), O_WRONLY | O_CREAT, 0600),
      ::open("/dev/null", O_WRONLY),
  };
  // Kept so that descriptor 1, where the test program's own results go, can be restored.
  int saved_stdout = ::dup(1);
  for (int target : targets) {
    ASSERT_GE(target, 0);
    ::dup2(target, 1);
    print_formatted("%s\n", {"usage"});
    report_line({"x: ", 1u, " bytes."});
    ::close(target);
  }
  ::dup2(saved_stdout, 1);
  ::close(saved_stdout);
  const std::string expected = "usage\nx: 1 bytes.\n";
  // Zeroed so that the 18 bytes read are followed by a terminator and compare as a string.
  char piped[64] = {};
  EXPECT_EQ(::read(ends[0], piped, sizeof piped),
            static_cast<ssize_t>(expected.size()));
  EXPECT_EQ(piped, expected);
  EXPECT_EQ(read_file(dir.path("out")), expected);
  ::close(ends[0]);
}

// A failed standard output is run in a child process: the channel stays
// failed for the rest of the run, and only romlink_main starts a fresh one.
void write_after_stdout_fails(const char* later_file) {
  // Writes to this device fail for lack of space, so the next progress line marks standard output
  // as failed.
  int full = ::open("/dev/full", O_WRONLY);
  ::dup2(full, 1);
  report_line({"lost"});
  // Descriptor 1 can be written again from here, so only the remembered failure keeps the later
  // lines out.
  int file = ::open(later_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, 1);
  report_line({"dropped too"});
  print_formatted("and this", {});
  error_line({"still reported"}, ENOENT);
}

TEST(ReportLineDeathTest, DropsLaterLinesOnceStandardOutputHasFailed) {
  TempDir dir;
  std::string later = dir.path("later");
  EXPECT_EXIT(end_as_a_run([&] { write_after_stdout_fails(later.c_str()); }),
              testing::ExitedWithCode(0),
              "^still reported: No such file or directory\n$");
  EXPECT_EQ(read_file(later), "");
}

void fail_with_pending_output(const char* out_file) {
  int file = ::open(out_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, 1);
  report_line({"before"});
  print_formatted("pending\n", {});
  // Writes only its own line and throws; the pending text must still come out as the run ends.
  fail_with({"Stopped at line ", 3u}, EINVAL);
}

TEST(FailWithDeathTest, WritesTheLineFlushesAndExitsWithOne) {
  TempDir dir;
  std::string out = dir.path("out");
  EXPECT_EXIT(end_as_a_run([&] { fail_with_pending_output(out.c_str()); }),
              testing::ExitedWithCode(1),
              "^Stopped at line 3: Invalid argument\n$");
  EXPECT_EQ(read_file(out), "before\npending\n");
}

}  // namespace
