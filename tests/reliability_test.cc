// Faults a user's machine can throw at a run: file-size limits and inputs
// that are pipes or directories. Each run either ends with one error line
// and status 1, leaving an existing output as it was, or writes the exact
// image.

#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "run_romlink.h"

namespace {

struct DirectoryCase {
  const char* name;
  std::vector<std::string> args;  // "d" is a directory
  const char* out;
  const char* err;
};

void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

const DirectoryCase kDirectoryCases[] = {
    {"beginning_part",
     {"--beg", "d", "--rom", "r", "--csv", "c", "o"},
     "",
     "Unable to open file d: Is a directory\n"},
    {"rom_image",
     {"--beg", "b", "--rom", "d", "--csv", "c", "o"},
     "b: 10 bytes.\n",
     "Wrong size of ROM file d: Is a directory\n"},
    {"ending_part",
     {"--beg", "b", "--rom", "r", "--end", "d", "--csv", "c", "o"},
     "b: 10 bytes.\nr: 4096 bytes.\n",
     "Unable to open file d: Is a directory\n"},
    // A patch list that cannot be read must not pass for an empty one.
    {"patch_list",
     {"--beg", "b", "--rom", "r", "--csv", "d", "o"},
     "b: 10 bytes.\nr: 4096 bytes.\n",
     "Unable to open file d: Is a directory\n"},
};

class DirectoryAsInput : public testing::TestWithParam<DirectoryCase> {};

// Every system, Windows too, opens a directory and fails its first read.
TEST_P(DirectoryAsInput, FailsWithItsMessageAndLeavesTheOutputAlone) {
  const DirectoryCase& c = GetParam();
  Workspace ws;
  ASSERT_EQ(::mkdir(ws.path("d").c_str(), 0755), 0);
  write_file(ws.path("o"), "keep me");
  Outcome outcome = ws.romlink(c.args);
  EXPECT_EQ(outcome.out, c.out);
  EXPECT_EQ(outcome.err, c.err);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(read_file(ws.path("o")), "keep me");
}

INSTANTIATE_TEST_SUITE_P(Inputs, DirectoryAsInput,
                         testing::ValuesIn(kDirectoryCases),
                         [](const auto& test) { return test.param.name; });

struct SizeLimitCase {
  const char* name;
  const char* output;
  bool existing;  // the output is there before the run
};

void PrintTo(const SizeLimitCase& c, std::ostream* os) { *os << c.name; }

const SizeLimitCase kSizeLimitCases[] = {
    {"new_output", "o", false},
    {"earlier_output", "o", true},
    {"output_names_the_rom_image", "r", true},
};

class FileSizeLimit : public testing::TestWithParam<SizeLimitCase> {};

// A file-size limit cuts the write short; the run must say so, not be
// killed by the limit's signal with the output half written and no word.
// An existing output, which a new file was to replace, survives whole.
TEST_P(FileSizeLimit, IsReportedAsAFailedWrite) {
  POSIX_ONLY("a file-size limit");
  const SizeLimitCase& c = GetParam();
  if (c.existing) {
    REPLACES_EXISTING_OUTPUTS();
  }
  Workspace ws;
  write_file(ws.path("big"), pattern_bytes(20000, 3));
  if (c.existing && c.output == std::string("o"))
    write_file(ws.path("o"), "an earlier, working executable");
  const std::string old = c.existing ? read_file(ws.path(c.output)) : "";
  if (c.existing) {
    ASSERT_EQ(::chmod(ws.path(c.output).c_str(), 0751), 0);
  }
  const std::vector<std::string> before = names_in(ws.dir.root);
  Invocation run =
      ws.run({"--beg", "big", "--rom", "r", "--csv", "c", c.output});
  run.file_size_limit = 16384;
  Outcome outcome = run_romlink(run);
  EXPECT_EQ(outcome.out, "big: 20000 bytes.\nr: 4096 bytes.\n" +
                             std::string(c.output) + ": 24096 bytes.\n");
  EXPECT_EQ(outcome.err, std::string("Unable to write binary ") + c.output +
                             ": File too large\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(leftovers(ws.dir.root), std::vector<std::string>{});
  if (c.existing) {
    EXPECT_EQ(read_file(ws.path(c.output)), old);
    EXPECT_EQ(mode_of(ws.path(c.output)), 0751u);
    EXPECT_EQ(names_in(ws.dir.root), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileSizeLimit,
                         testing::ValuesIn(kSizeLimitCases),
                         [](const auto& test) { return test.param.name; });

// Writes `bytes` into the named pipe `path` from another thread, once
// romlink opens it for reading.
std::thread feed_fifo(const std::string& path, std::string bytes) {
  return std::thread([path, bytes = std::move(bytes)] {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (count <= 0) break;
      done += static_cast<std::size_t>(count);
    }
    ::close(fd);
  });
}

// Pipes deliver a part in pieces of any size; it must be read to its end
// like a file. The beginning part is large enough to need many reads.
TEST(NonRegularInputs, NamedPipesAreReadToTheirEnd) {
  Workspace ws;
  const std::string begin = pattern_bytes(3 * 1024 * 1024 + 7, 5);
  for (const char* name : {"bp", "rp", "ep", "cp"})
    ASSERT_EQ(::mkfifo(ws.path(name).c_str(), 0600), 0) << name;
  // romlink is started before the feeders: a process that forks while
  // other threads run can hang under QEMU.
  StartedRun started = start_romlink(ws.run(
      {"--beg", "bp", "--rom", "rp", "--end", "ep", "--csv", "cp", "o"}));
  std::vector<std::thread> feeders;
  feeders.push_back(feed_fifo(ws.path("bp"), begin));
  feeders.push_back(feed_fifo(ws.path("rp"), ws.rom));
  feeders.push_back(feed_fifo(ws.path("ep"), ws.end));
  feeders.push_back(feed_fifo(ws.path("cp"), "h\n0,0,0x41\n"));
  Outcome outcome = finish_romlink(started);
  for (std::thread& feeder : feeders) feeder.join();
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  std::string rom = ws.rom;
  rom[0] = 'A';
  EXPECT_EQ(read_file(ws.path("o")), begin + rom + ws.end);
}

TEST(NonRegularInputs, ProcessSubstitutionsAreReadToTheirEnd) {
  POSIX_ONLY("bash's process substitution");
  Workspace ws;
  Outcome outcome = run_romlink(
      ws.in_bash("exec \"$0\" --beg <(cat b b) --rom <(cat r) --end <(cat e) "
                 "--csv <(printf 'h\\n1,1,66\\n') o"));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  std::string rom = ws.rom;
  rom[1] = 'B';
  EXPECT_EQ(read_file(ws.path("o")), ws.begin + ws.begin + rom + ws.end);
}

}  // namespace
