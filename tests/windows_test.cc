// What differs on Windows, run against romlink.exe under wine: the
// outputs Windows handles in its own way, and the command line, which a
// Windows program parses itself. The names case holds on every system.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "run_romlink.h"

namespace {

// Names in several scripts reach the files they name and come back in the
// progress lines as given, in UTF-8.
TEST(Names, InAnyScriptAreOpenedAndEchoed) {
  Workspace ws;
  const std::string begin = "b\xc3\xa9g \xc3\xb1.bin";  // bég ñ.bin
  const std::string rom = "\xe6\x97\xa5.rom";           // 日.rom
  const std::string output = "\xe3\x82\xb2\xe3\x83\xbc\xe3\x83\xa0.exe";
  write_file(ws.path(begin), ws.begin);
  write_file(ws.path(rom), ws.rom);
  Outcome outcome =
      ws.romlink({"--beg", begin, "--rom", rom, "--csv", "c", output});
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, begin + ": 10 bytes.\n" + rom + ": 4096 bytes.\n" +
                             output + ": 4106 bytes.\n");
  EXPECT_EQ(read_file(ws.path(output)), ws.begin + ws.rom);
}

// A wildcard is a name like any other. A Windows program gets its command
// line as one string, and the C runtime's parse of it expands wildcards
// unless asked not to; elsewhere only a shell would, and none starts
// romlink here.
TEST(Names, WildcardsAreNeverExpanded) {
  WINDOWS_ONLY();
  Workspace ws;
  write_file(ws.path("a1.bin"), ws.begin);
  Outcome outcome = ws.romlink(
      {"--beg", "*.bin", "--rom", "r", "--end", "e", "--csv", "c", "o"});
  EXPECT_EQ(outcome.err.rfind("Unable to open file *.bin: ", 0), 0u)
      << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_FALSE(file_exists(ws.path("o")));
}

// A running program cannot be replaced or written on Windows, but it can
// be renamed: romlink moves it aside and puts the new one in its place.
TEST(WindowsOutput, AProgramThatIsRunningIsRebuilt) {
  WINDOWS_ONLY();
  Workspace ws;
  const std::string directory =
      std::filesystem::path(ROMLINK_PATH).parent_path().string();
  write_file(ws.path("game.exe"), read_file(directory + "/sleeper.exe"));
  Invocation sleeper = ws.run({ws.path("game.exe")});
  sleeper.program = kWine;
  sleeper.argv0 = "wine";
  StartedRun running = start_romlink(sleeper);
  std::this_thread::sleep_for(std::chrono::seconds(2));

  Outcome outcome = ws.romlink(
      {"--beg", "b", "--rom", "r", "--end", "e", "--csv", "c", "game.exe"});
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(read_file(ws.path("game.exe")), ws.begin + ws.rom + ws.end);
  // The old file waits aside, under a name of ours, until the program ends.
  for (const std::string& name : leftovers(ws.dir.root))
    EXPECT_EQ(name.rfind("game.exe.romlink-old-", 0), 0u) << name;
  ::kill(running.pid, SIGKILL);
  finish_romlink(running);
}

// Names that Windows reserves for devices, or refuses, are no files to
// replace: they are opened as they are, and when that fails the run says
// so, leaving nothing behind. What each gives is wine's: CON is no device
// for a program without a console, and a colon names no stream on a disk
// that keeps none.
TEST(WindowsOutput, ReservedAndForbiddenNamesAreNeverReplaced) {
  WINDOWS_ONLY();
  struct Case {
    const char* output;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"NUL", 0, ""},
      {"CON", 1, "Unable to create binary CON: Bad file descriptor\n"},
      {"a<b", 1, "Unable to create binary a<b: Invalid argument\n"},
      {"a:b", 1, "Unable to create binary a:b: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    Workspace ws;
    Outcome outcome =
        ws.romlink({"--beg", "b", "--rom", "r", "--csv", "c", c.output});
    const std::string written =
        c.status == 0 ? std::string(c.output) + ": 4106 bytes.\n" : "";
    EXPECT_EQ(outcome.out, "b: 10 bytes.\nr: 4096 bytes.\n" + written)
        << c.output;
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.status, c.status) << c.output;
    EXPECT_EQ(names_in(ws.dir.root),
              (std::vector<std::string>{"b", "c", "e", "r"}))
        << c.output;
  }
}

}  // namespace
