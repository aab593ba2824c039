#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/platform.h"
#include "platform/posix/copy_by_reading.h"

namespace {

// Where a part is copied to: each takes another way on Linux (a file on
// the same file system, a pipe, a file open for appending, which neither
// copy_file_range nor sendfile accepts).
enum class Target { file, pipe, appending_file };

class CopyFileBytes : public testing::TestWithParam<Target> {};

TEST_P(CopyFileBytes, CopiesTheFirstBytesAfterWhatTheTargetHolds) {
  TempDir dir;
  const std::string source = pattern_bytes(3 * 128 * 1024 + 5, 2);
  write_file(dir.path("source"), source + "grown since");
  const int from = ::open(dir.path("source").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(from, 0);
  std::string copied;
  if (GetParam() == Target::pipe) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::thread reader([&] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        copied.append(buffer, static_cast<std::size_t>(n));
    });
    ASSERT_EQ(0, write_all(ends[1], "head"));
    EXPECT_EQ(0, copy_file_bytes(from, source.size(), ends[1]));
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
  } else {
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC |
                      (GetParam() == Target::appending_file ? O_APPEND : 0);
    const int to = ::open(dir.path("target").c_str(), flags, 0600);
    ASSERT_GE(to, 0);
    ASSERT_EQ(0, write_all(to, "head"));
    EXPECT_EQ(0, copy_file_bytes(from, source.size(), to));
    ::close(to);
    copied = read_file(dir.path("target"));
  }
  ::close(from);
  EXPECT_TRUE(copied == "head" + source) << copied.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Targets, CopyFileBytes,
                         testing::Values(Target::file, Target::pipe,
                                         Target::appending_file));

TEST(CopyFileBytesFrom, AShortenedSourceFailsWithItsOwnError) {
  TempDir dir;
  write_file(dir.path("source"), pattern_bytes(1000));
  const int from = ::open(dir.path("source").c_str(), O_RDONLY | O_CLOEXEC);
  const int to =
      ::open(dir.path("target").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(from, 0);
  ASSERT_GE(to, 0);
  const int error = copy_file_bytes(from, 2000, to);
  EXPECT_EQ(error, SOURCE_ENDED_EARLY);
  EXPECT_STREQ(describe_error(error), "No data available");
  ::close(from);
  ::close(to);
}

// The read and write loop that every POSIX build falls back to, and the
// only copy where the system has no copy of its own. On Linux the copies
// above seldom reach it, so it is tested by itself. Its reads are short
// where the source ends: each must move on by what it got.
struct ReadCopyCase {
  const char* name;
  std::uint64_t offset;
  std::uint64_t length;
};

void PrintTo(const ReadCopyCase& c, std::ostream* os) { *os << c.name; }

// The source: a few of the loop's buffers (128 KiB) and a little more.
constexpr std::uint64_t kSourceSize = 3 * 128 * 1024 + 5;

const ReadCopyCase kReadCopies[] = {
    {"whole", 0, kSourceSize},
    {"one_buffer_from_an_offset", 1000, 131072},
    {"from_an_offset_past_a_buffer", 131073, 200000},
    {"from_an_offset_to_the_end", 1000, kSourceSize - 1000},
    {"beyond_the_end_by_less_than_a_buffer", 0, kSourceSize + 1000},
    {"from_near_the_end_beyond_it", kSourceSize - 100, 1000},
    {"from_the_end", kSourceSize, 1},
};

class CopyByReading : public testing::TestWithParam<ReadCopyCase> {};

TEST_P(CopyByReading, CopiesExactlyTheBytesAskedForOrFails) {
  const ReadCopyCase& c = GetParam();
  TempDir dir;
  const std::string source = pattern_bytes(kSourceSize, 3);
  write_file(dir.path("source"), source);
  const int from = ::open(dir.path("source").c_str(), O_RDONLY | O_CLOEXEC);
  const int to = ::open(dir.path("target").c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(from, 0);
  ASSERT_GE(to, 0);
  ASSERT_EQ(0, write_all(to, "head"));
  const int error = copy_by_reading(from, c.offset, c.length, to);
  const bool copied = error == 0;
  ::close(from);
  ::close(to);
  if (c.offset + c.length > kSourceSize) {
    EXPECT_FALSE(copied);
    EXPECT_EQ(error, SOURCE_ENDED_EARLY);
    return;
  }
  EXPECT_TRUE(copied);
  const std::string target = read_file(dir.path("target"));
  EXPECT_TRUE(target == "head" + source.substr(c.offset, c.length))
      << target.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyByReading, testing::ValuesIn(kReadCopies),
                         [](const auto& test) { return test.param.name; });

}  // namespace
