#include "console/console.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/platform.h"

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
  };
  for (const Case& c : cases) {
    CapturedFd err(2);
    error_line({c.message}, c.error);
    EXPECT_EQ(err.finish(), c.line);
  }
  // An error the system has no words for is still told as one.
  CapturedFd err(2);
  error_line({"Odd"}, 4242);
  EXPECT_EQ(err.finish(), std::string("Odd: ") + describe_error(4242) + "\n");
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
  ASSERT_TRUE(make_pipe(ends));
  const int targets[] = {
      ends[1],
      open_to_write(dir.path("out")),
      open_null_device(),
  };
  const int saved_stdout = duplicate_fd(1);
  for (int target : targets) {
    ASSERT_GE(target, 0);
    move_fd(target, 1);
    print_formatted("%s\n", {"usage"});
    report_line({"x: ", 1u, " bytes."});
  }
  move_fd(saved_stdout, 1);
  const std::string expected = "usage\nx: 1 bytes.\n";
  EXPECT_EQ(read_once(ends[0], 64), expected);
  EXPECT_EQ(read_file(dir.path("out")), expected);
  close_fd(ends[0]);
}

// Once a write to standard output has failed, the rest of the run's
// progress lines are dropped, wherever standard output goes next; errors
// are still told. Only the start of a run gives a fresh channel.
TEST(ReportLine, DropsLaterLinesOnceStandardOutputHasFailed) {
  TempDir dir;
  const std::string later = dir.path("later");
  const int saved_stdout = duplicate_fd(1);
  std::string told;
  {
    CapturedFd err(2);
    ASSERT_TRUE(failing_outputs().front().put_on(1));
    report_line({"lost"});
    move_fd(open_to_write(later), 1);
    report_line({"dropped too"});
    print_formatted("and this", {});
    flush_standard_output();
    error_line({"still reported"}, ENOENT);
    told = err.finish();
  }
  start_standard_output();
  report_line({"a new run's line"});
  move_fd(saved_stdout, 1);
  EXPECT_EQ(told, "still reported: No such file or directory\n");
  EXPECT_EQ(read_file(later), "a new run's line\n");
}

// What a failing run had buffered goes out when the run ends, before its
// status.
TEST(FailWith, LeavesPendingTextForTheRunsEnd) {
  CapturedFd out(1);
  report_line({"before"});
  print_formatted("pending\n", {});
  int status = 0;
  {
    CapturedFd err(2);
    try {
      fail_with({"Stopped at line ", 3u}, EINVAL);
    } catch (const RunEnded& ended) {
      status = ended.status;
    }
    EXPECT_EQ(err.finish(), "Stopped at line 3: Invalid argument\n");
  }
  EXPECT_EQ(status, 1);
  flush_standard_output();
  EXPECT_EQ(out.finish(), "before\npending\n");
}

}  // namespace
