// What differs on Windows, run against romlink.exe under wine: the
// outputs Windows handles in its own way. The names and wildcard cases
// hold on every system.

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

// A wildcard is a name like any other: nothing expands it.
TEST(Names, WildcardsAreNeverExpanded) {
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
// so, leaving nothing behind.
TEST(WindowsOutput, ReservedAndForbiddenNamesAreNeverReplaced) {
  WINDOWS_ONLY();
  for (const char* output : {"NUL", "CON", "a<b", "a:b"}) {
    Workspace ws;
    Outcome outcome =
        ws.romlink({"--beg", "b", "--rom", "r", "--csv", "c", output});
    const std::string failure =
        std::string("Unable to create binary ") + output + ": ";
    if (outcome.status == 0) {
      EXPECT_EQ(outcome.err, "") << output;
    } else {
      EXPECT_EQ(outcome.status, 1) << output;
      EXPECT_EQ(outcome.err.rfind(failure, 0), 0u) << outcome.err;
    }
    EXPECT_EQ(leftovers(ws.dir.root), std::vector<std::string>{}) << output;
  }
  Workspace ws;
  Outcome outcome =
      ws.romlink({"--beg", "b", "--rom", "r", "--csv", "c", "NUL"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "b: 10 bytes.\nr: 4096 bytes.\nNUL: 4106 bytes.\n");
}

}  // namespace
