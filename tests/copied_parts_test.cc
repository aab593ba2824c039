// Parts that are regular files are copied into the output when it is
// written, not held: the image must come out as from parts read through a
// pipe, whatever the output is, and a part that changed since it was
// loaded must not pass unnoticed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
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
  // "o", or "big", the beginning part itself: replaced when it has one
  // name, written in place when it has a second one.
  const char* output;
  bool second_name;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

const ChangeCase kChanges[] = {
    {"shortened", 100000, "o", false},
    {"grown", 300000, "o", false},
    {"grown_and_the_output_replaced", 300000, "big", false},
    {"grown_and_the_output_written_in_place", 300000, "big", true},
};

class PartChangedAfterLoading : public testing::TestWithParam<ChangeCase> {};

// The patch list is a named pipe, which holds the run after the parts are
// loaded until the test has changed the beginning part. A shortened part
// fails the write and leaves the old output; a grown one gives the bytes
// it had when it was loaded, also when it is the output itself, whether
// that is copied from the old file or emptied and written in place.
TEST_P(PartChangedAfterLoading, FailsWhenShortenedAndIsCutWhenGrown) {
  POSIX_ONLY("named pipes");
  const ChangeCase& c = GetParam();
  Workspace ws;
  const std::string begin = pattern_bytes(200000, 3);
  // Only a replacement keeps the old output whole when the copy fails.
  if (c.size_after < begin.size()) {
    REPLACES_EXISTING_OUTPUTS();
  }
  write_file(ws.path("big"), begin);
  write_file(ws.path("o"), "old");
  if (c.second_name) {
    ASSERT_EQ(::link(ws.path(c.output).c_str(), ws.path("other").c_str()), 0);
  }
  ASSERT_EQ(::mkfifo(ws.path("list").c_str(), 0600), 0);
  StartedRun started = start_romlink(
      ws.run({"--beg", "big", "--rom", "r", "--csv", "list", c.output}));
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
    EXPECT_TRUE(read_file(ws.path(c.output)) == begin + ws.rom)
        << read_file(ws.path(c.output)).size() << " bytes";
    if (c.second_name) {
      EXPECT_TRUE(read_file(ws.path("other")) == begin + ws.rom);
    }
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

// Files whose reported size is not their length: files under /proc
// report none, attributes under /sys a page and hold a line. Each gives
// what reading it to its end gives, as it would through a pipe.
struct MisreportedCase {
  const char* name;
  // The first that misreports is used (read through GetParam(), which
  // cppcheck does not follow).
  // cppcheck-suppress unusedStructMember
  std::vector<const char*> candidates;
};

void PrintTo(const MisreportedCase& c, std::ostream* os) { *os << c.name; }

const MisreportedCase kMisreported[] = {
    {"proc_reports_no_size", {"/proc/version"}},
    {"sysfs_reports_a_page",
     {"/sys/kernel/mm/transparent_hugepage/enabled",
      "/sys/kernel/mm/transparent_hugepage/defrag", "/sys/power/state",
      "/sys/devices/system/cpu/possible", "/sys/devices/system/cpu/online",
      "/sys/kernel/kexec_loaded"}},
};

// The first of `candidates` that reads the same bytes twice, and reports a
// size other than their length; "" when none does. `bytes` gets them.
std::string misreported_file(const std::vector<const char*>& candidates,
                             std::string& bytes) {
  for (const char* candidate : candidates) {
    struct stat info {};
    if (::stat(candidate, &info) != 0 || !S_ISREG(info.st_mode)) continue;
    try {
      // Read twice: a file that changes as it is read is no use here.
      bytes = read_file(candidate);
      const std::string again = read_file(candidate);
      // cppcheck-suppress knownConditionTrueFalse
      if (!bytes.empty() && bytes == again &&
          static_cast<std::size_t>(info.st_size) != bytes.size())
        return candidate;
    } catch (const std::runtime_error&) {
      // Not readable here: try the next one.
    }
  }
  return "";
}

class MisreportedSize : public testing::TestWithParam<MisreportedCase> {};

TEST_P(MisreportedSize, APartGivesWhatReadingItToItsEndGives) {
  POSIX_ONLY("/proc and /sys");
  std::string bytes;
  const std::string part = misreported_file(GetParam().candidates, bytes);
  if (part.empty()) GTEST_SKIP() << "no such file on this system";
  for (const char* role : {"--beg", "--end"}) {
    Workspace ws;
    std::vector<std::string> args = {"--beg", "b",     "--rom", "r", "--end",
                                     "e",     "--csv", "c",     "o"};
    const bool beginning = role == std::string("--beg");
    args[beginning ? 1 : 5] = part;
    Outcome outcome = ws.romlink(args);
    EXPECT_EQ(outcome.err, "") << role;
    EXPECT_EQ(outcome.status, 0) << role;
    const std::string image =
        beginning ? bytes + ws.rom + ws.end : ws.begin + ws.rom + bytes;
    const std::string part_line =
        part + ": " + std::to_string(bytes.size()) + " bytes.\n";
    EXPECT_EQ(outcome.out,
              (beginning ? part_line : "b: 10 bytes.\n") + "r: 4096 bytes.\n" +
                  (beginning ? "e: 5 bytes.\n" : part_line) +
                  "o: " + std::to_string(image.size()) + " bytes.\n")
        << role;
    EXPECT_EQ(file_exists(ws.path("o")) ? read_file(ws.path("o")) : "", image)
        << role;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, MisreportedSize,
                         testing::ValuesIn(kMisreported),
                         [](const auto& test) { return test.param.name; });

// A file in /dev/shm, which is a file system of its own (tmpfs) wherever
// it exists, removed when the object goes away.
struct SharedMemoryFile {
  SharedMemoryFile() {
    char name[] = "/dev/shm/romlink-part-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return;
    ::close(fd);
    path = name;
  }
  ~SharedMemoryFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  SharedMemoryFile(const SharedMemoryFile&) = delete;
  SharedMemoryFile& operator=(const SharedMemoryFile&) = delete;

  std::string path;
};

// copy_file_range refuses to copy from one file system to another (EXDEV):
// parts there take the slower ways, which must join the same image.
TEST(CopiedPart, PartsOnAnotherFileSystemGiveTheSameImage) {
  POSIX_ONLY("/dev/shm");
  Workspace ws;
  struct stat shm {};
  struct stat workspace {};
  if (::stat("/dev/shm", &shm) != 0 || !S_ISDIR(shm.st_mode))
    GTEST_SKIP() << "no /dev/shm here";
  ASSERT_EQ(::stat(ws.dir.root.c_str(), &workspace), 0);
  if (shm.st_dev == workspace.st_dev)
    GTEST_SKIP() << "/dev/shm is on the same file system as " << ws.dir.root;
  SharedMemoryFile begin_file;
  SharedMemoryFile end_file;
  if (begin_file.path.empty() || end_file.path.empty())
    GTEST_SKIP() << "cannot make files in /dev/shm";
  // Larger than the read loop's buffer, and not a multiple of it.
  const std::string begin = pattern_bytes(3 * 1024 * 1024 + 7, 5);
  const std::string end = pattern_bytes(200001, 6);
  write_file(begin_file.path, begin);
  write_file(end_file.path, end);
  Outcome outcome = ws.romlink({"--beg", begin_file.path, "--rom", "r", "--end",
                                end_file.path, "--csv", "c", "o"});
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(read_file(ws.path("o")) == begin + ws.rom + end);
}

// `length` bytes of `path` from `offset` on; fewer where it ends first.
std::string bytes_at(const std::string& path, off_t offset,
                     std::size_t length) {
  std::string bytes(length, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t count = fd < 0 ? -1 : ::pread(fd, bytes.data(), length, offset);
  if (fd >= 0) ::close(fd);
  bytes.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
  return bytes;
}

// An output that is also a part, and is replaced rather than written in
// place, keeps its old bytes in its old file until the rename: the part is
// copied from there, as any other, and never held in memory.
TEST(CopiedPart, AnOutputThatIsAlsoAPartAndIsReplacedIsNotHeldInMemory) {
  REPLACES_EXISTING_OUTPUTS();
  NATIVE_ONLY();
  SKIP_IF_SANITIZED();
  constexpr off_t kPart = off_t{256} << 20;
  Workspace ws;
  // Sparse between a head and a tail that would show any shift.
  const std::string head = pattern_bytes(100000, 4);
  const std::string tail = pattern_bytes(100001, 5);
  write_file(ws.path("o"), head);
  ASSERT_EQ(
      ::truncate(ws.path("o").c_str(), kPart - static_cast<off_t>(tail.size())),
      0);
  {
    std::ofstream append(ws.path("o"), std::ios::binary | std::ios::app);
    append.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  }
  ASSERT_EQ(std::filesystem::file_size(ws.path("o")),
            static_cast<std::uintmax_t>(kPart));
  Outcome outcome =
      ws.romlink({"--beg", "o", "--rom", "r", "--end", "e", "--csv", "c", "o"});
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_LT(outcome.max_rss_kb, 64 * 1024)
      << "KB at the peak, for a part of " << (kPart >> 20) << " MiB";
  const std::string rest = ws.rom + ws.end;
  EXPECT_EQ(std::filesystem::file_size(ws.path("o")),
            static_cast<std::uintmax_t>(kPart) + rest.size());
  EXPECT_TRUE(bytes_at(ws.path("o"), 0, head.size()) == head);
  EXPECT_TRUE(bytes_at(ws.path("o"), kPart - static_cast<off_t>(tail.size()),
                       tail.size() + rest.size()) == tail + rest);
  EXPECT_EQ(leftovers(ws.dir.root), std::vector<std::string>{});
}

}  // namespace
