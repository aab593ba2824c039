// Parts that are regular files are copied into the output when it is
// written, not held: the image must come out as from parts read through a
// pipe, whatever the output is, and a part that changed since it was
// loaded must not pass unnoticed.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "run_romlink.h"

namespace {

// Sizes around the copy's buffer (128 KiB) and beyond a few of them.
class CopiedPartOfSize : public testing::TestWithParam<std::size_t> {};

TEST_P(CopiedPartOfSize, GivesTheImageThatAPipedPartGives) {
  const std::size_t size = GetParam();
  Workspace ws;
  const std::string begin = pattern_bytes(size, 7);
  const std::string end = pattern_bytes(size / 3 + 1, 8);
  write_file(ws.path("big_b"), begin);
  write_file(ws.path("big_e"), end);
  const std::string image = begin + ws.rom + end;
  Outcome outcome = ws.romlink(
      {"--beg", "big_b", "--rom", "r", "--end", "big_e", "--csv", "c", "o"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(read_file(ws.path("o")) == image) << "copied, size " << size;

  if (kUnderWine) return;  // no process substitution there
  outcome = run_romlink(ws.in_bash(
      "exec \"$0\" --beg <(cat big_b) --rom r --end <(cat big_e) --csv c "
      "piped"));
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(read_file(ws.path("piped")) == image) << "piped, size " << size;
}

INSTANTIATE_TEST_SUITE_P(Sizes, CopiedPartOfSize,
                         testing::Values(1, 131071, 131072, 131073,
                                         3 * 1024 * 1024 + 7));

struct ChangeCase {
  const char* name;
  std::size_t size_after;  // the beginning part's size once changed
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

const ChangeCase kChanges[] = {{"shortened", 100000}, {"grown", 300000}};

class PartChangedAfterLoading : public testing::TestWithParam<ChangeCase> {};

// The patch list is a named pipe, which holds the run after the parts are
// loaded until the test has changed the beginning part. A shortened part
// fails the write and leaves the old output; a grown one gives the bytes
// it had when it was loaded.
TEST_P(PartChangedAfterLoading, FailsWhenShortenedAndIsCutWhenGrown) {
  POSIX_ONLY("named pipes");
  const ChangeCase& c = GetParam();
  Workspace ws;
  const std::string begin = pattern_bytes(200000, 3);
  write_file(ws.path("big"), begin);
  write_file(ws.path("o"), "old");
  ASSERT_EQ(::mkfifo(ws.path("list").c_str(), 0600), 0);
  StartedRun started = start_romlink(
      ws.run({"--beg", "big", "--rom", "r", "--csv", "list", "o"}));
  const int list = ::open(ws.path("list").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(list, 0);
  // Both parts are loaded once the ROM image's line is out.
  for (int i = 0; i < 10000; ++i) {
    if (read_file(started.out.file).find("r: 4096 bytes.") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(
      ::truncate(ws.path("big").c_str(), static_cast<off_t>(c.size_after)), 0);
  ASSERT_EQ(::write(list, "h\n", 2), 2);
  ::close(list);
  Outcome outcome = finish_romlink(started);
  EXPECT_EQ(outcome.out.rfind("big: 200000 bytes.\nr: 4096 bytes.\n", 0), 0u);
  if (c.size_after < begin.size()) {
    EXPECT_EQ(outcome.err, "Unable to write binary o: No data available\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(read_file(ws.path("o")), "old");
  } else {
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(read_file(ws.path("o")) == begin + ws.rom);
  }
  EXPECT_EQ(leftovers(ws.dir.root), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Changes, PartChangedAfterLoading,
                         testing::ValuesIn(kChanges),
                         [](const auto& test) { return test.param.name; });

// An output with a second name is written in place, and so emptied first;
// when it is also one of the parts, that part's old bytes must still make
// the image.
TEST(CopiedPart, AnOutputThatIsAlsoAPartIsJoinedFromItsOldBytes) {
  POSIX_ONLY("hard links made with link(2)");
  for (const char* role : {"--beg", "--end"}) {
    Workspace ws;
    const std::string part = pattern_bytes(300000, 4);
    write_file(ws.path("o"), part);
    ASSERT_EQ(::link(ws.path("o").c_str(), ws.path("other").c_str()), 0);
    std::vector<std::string> args = {"--beg", "b",     "--rom", "r", "--end",
                                     "e",     "--csv", "c",     "o"};
    args[role == std::string("--beg") ? 1 : 5] = "o";
    Outcome outcome = ws.romlink(args);
    EXPECT_EQ(outcome.err, "") << role;
    EXPECT_EQ(outcome.status, 0) << role;
    const std::string image = role == std::string("--beg")
                                  ? part + ws.rom + ws.end
                                  : ws.begin + ws.rom + part;
    EXPECT_TRUE(read_file(ws.path("o")) == image) << role;
    EXPECT_TRUE(read_file(ws.path("other")) == image) << role;
  }
}

// Outputs that are no files to replace: the copy must reach them too.
TEST(CopiedPart, ReachesOutputsThatAreNoPlainFiles) {
  POSIX_ONLY("/dev files and named pipes");
  Workspace ws;
  const std::string begin = pattern_bytes(5 * 1024 * 1024 + 3, 6);
  write_file(ws.path("big"), begin);
  const std::string image = begin + ws.rom + ws.end;
  const std::vector<std::string> args = {"--beg", "big", "--rom", "r",
                                         "--end", "e",   "--csv", "c"};

  std::vector<std::string> to_null = args;
  to_null.push_back("/dev/null");
  Outcome outcome = ws.romlink(to_null);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);

  ASSERT_EQ(::mkfifo(ws.path("fifo").c_str(), 0600), 0);
  std::string received;
  std::vector<std::string> to_fifo = args;
  to_fifo.push_back("fifo");
  // Started before the reader: forking while other threads run can hang
  // under QEMU.
  StartedRun started = start_romlink(ws.run(to_fifo));
  std::thread reader([&] { received = read_file(ws.path("fifo")); });
  outcome = finish_romlink(started);
  reader.join();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(received == image);

  // Standard output sent to a file: opening /dev/stdout empties it, and
  // the image, written last from its start, covers the progress lines.
  std::vector<std::string> to_stdout = args;
  to_stdout.push_back("/dev/stdout");
  Invocation run = ws.run(to_stdout);
  run.out = Sink::file;
  outcome = run_romlink(run);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(outcome.out == image);
}

// Files under /proc say they are empty; their bytes are read, not copied.
TEST(CopiedPart, AFileThatReportsNoSizeIsReadToItsEnd) {
  POSIX_ONLY("/proc");
  const std::string version = read_file("/proc/version");
  if (version.empty()) GTEST_SKIP() << "no /proc/version here";
  struct stat info {};
  ASSERT_EQ(::stat("/proc/version", &info), 0);
  ASSERT_EQ(info.st_size, 0);
  Workspace ws;
  Outcome outcome = ws.romlink({"--beg", "b", "--rom", "r", "--end",
                                "/proc/version", "--csv", "c", "o"});
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(read_file(ws.path("o")), ws.begin + ws.rom + version);
}

}  // namespace
