// Where the lines go: standard output and standard error sent to files,
// pipes, terminals, /dev/null and failing channels, and the description of
// the last system error at the end of every error line.

#include <cctype>

#include <gtest/gtest.h>

#include "run_romlink.h"

namespace {

bool captures(Sink sink) {
  return sink == Sink::file || sink == Sink::pipe || sink == Sink::terminal;
}

class StandardOutput : public testing::TestWithParam<Sink> {};

// The ROM image is refused after the beginning part's line has been
// written. Every open succeeded, so nothing has failed: a console write
// that failed must not become the description.
TEST_P(StandardOutput, LeavesTheErrorDescriptionAlone) {
  if (GetParam() == Sink::terminal) POSIX_ONLY("pseudo-terminals");
  Workspace ws;
  write_file(ws.path("r"), std::string(4095, 'r'));
  Invocation run =
      ws.run({"--beg", "b", "--rom", "r", "--end", "e", "--csv", "c", "o"});
  run.out = GetParam();
  Outcome outcome = run_romlink(run);
  EXPECT_EQ(outcome.err, "Wrong size of ROM file r: Success\n");
  EXPECT_EQ(outcome.status, 1);
  if (captures(GetParam())) {
    EXPECT_EQ(outcome.out, "b: 10 bytes.\n");
  }
  EXPECT_FALSE(file_exists(ws.path("o")));
}

// A channel that fails, or a reader that goes away, costs the progress
// lines and nothing else: the build completes and says nothing more.
TEST_P(StandardOutput, NeverChangesTheBuild) {
  if (GetParam() == Sink::terminal) POSIX_ONLY("pseudo-terminals");
  Workspace ws;
  Invocation run =
      ws.run({"--beg", "b", "--rom", "r", "--end", "e", "--csv", "c", "o"});
  run.out = GetParam();
  Outcome outcome = run_romlink(run);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  if (captures(GetParam())) {
    EXPECT_EQ(outcome.out,
              "b: 10 bytes.\nr: 4096 bytes.\ne: 5 bytes.\no: 4111 bytes.\n");
  }
  EXPECT_EQ(read_file(ws.path("o")), ws.begin + ws.rom + ws.end);
}

TEST_P(StandardOutput, KeepsTheUsagePathNormal) {
  if (GetParam() == Sink::terminal) POSIX_ONLY("pseudo-terminals");
  Workspace ws;
  Invocation run = ws.run({"--beg", "b"});
  run.out = GetParam();
  Outcome outcome = run_romlink(run);
  EXPECT_EQ(outcome.err,
            "Missing --rom filename: Success\n"
            "Missing --csv filename: Success\n"
            "Missing output filename: Success\n");
  EXPECT_EQ(outcome.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Sinks, StandardOutput,
                         testing::Values(Sink::file, Sink::pipe, Sink::dev_null,
                                         Sink::terminal, Sink::dev_full,
                                         Sink::closed_pipe, Sink::closed),
                         [](const auto& test) {
                           std::string name = sink_name(test.param);
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return name;
                         });

TEST(StandardError, AFailingChannelChangesNoStatus) {
  for (Sink sink :
       {Sink::dev_full, Sink::closed_pipe, Sink::dev_null, Sink::closed}) {
    Workspace ws;
    Invocation run =
        ws.run({"--beg", "missing", "--rom", "r", "--csv", "c", "o"});
    run.err = sink;
    EXPECT_EQ(run_romlink(run).status, 1) << sink_name(sink);
    EXPECT_FALSE(file_exists(ws.path("o"))) << sink_name(sink);
    run.args = {"--beg", "b", "--rom", "r", "--csv", "c", "o"};
    EXPECT_EQ(run_romlink(run).status, 0) << sink_name(sink);
    EXPECT_EQ(read_file(ws.path("o")), ws.begin + ws.rom) << sink_name(sink);
  }
}

// The description is that of the last failed file operation, which need not
// belong to the file named: every input is opened before any is checked.
TEST(ErrorDescription, IsThatOfTheLastFailedOpen) {
  Workspace ws;
  write_file(ws.path("short"), std::string(4095, 'r'));
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      // The empty ending-part name fails to open after the others.
      {{"--beg", "b", "--rom", "short", "--csv", "c", "o"},
       "Wrong size of ROM file short: No such file or directory\n"},
      {{"--beg", "b", "--rom", "short", "--end", "e", "--csv", "c", "o"},
       "Wrong size of ROM file short: Success\n"},
      // A directory opens; a patch list that does not exist is recorded
      // as the last failed open.
      {{"--beg", "b", "--rom", "short", "--end", "e", "--csv", ".", "o"},
       "Wrong size of ROM file short: Success\n"},
      {{"--beg", "b", "--rom", "short", "--end", "e", "--csv", "nope", "o"},
       "Wrong size of ROM file short: No such file or directory\n"},
      {{"--beg", "missing", "--rom", "r", "--end", "e", "--csv", "c", "o"},
       "Unable to open file missing: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    for (Sink out : {Sink::file, Sink::pipe, Sink::dev_null}) {
      Invocation run = ws.run(c.args);
      run.out = out;
      Outcome outcome = run_romlink(run);
      EXPECT_EQ(outcome.err, c.err) << sink_name(out);
      EXPECT_EQ(outcome.status, 1);
    }
  }
}

// Every progress line is flushed before the next line of either channel.
TEST(SharedChannel, KeepsTheLinesInTheOrderIssued) {
  POSIX_ONLY("wine writes console escapes when both channels share a file");
  Workspace ws;
  write_file(ws.path("empty"), "");
  for (Sink out : {Sink::file, Sink::terminal}) {
    Invocation run = ws.run(
        {"--beg", "b", "--rom", "r", "--end", "empty", "--csv", "c", "o"});
    run.out = out;
    run.err = Sink::with_stdout;
    Outcome outcome = run_romlink(run);
    EXPECT_EQ(outcome.out,
              "b: 10 bytes.\nr: 4096 bytes.\n"
              "Unable to open file empty: Success\n")
        << sink_name(out);
    EXPECT_EQ(outcome.status, 1);
  }
}

}  // namespace
