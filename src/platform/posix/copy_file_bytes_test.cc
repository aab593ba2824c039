/*
 * Copies a patterned file into each kind of target and compares everything that arrived with the
 * source. The target already holds "head", so a copy that ignored its current position would show.
 * A separate test asks for more bytes than the source has.
 */
#include <cerrno>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/platform.h"

namespace {

// Where a part is copied to: each takes another way on Linux (a file on
// the same file system, a pipe, a file open for appending, which neither
// copy_file_range nor sendfile accepts).
enum class Target { file, pipe, appending_file };

class CopyFileBytes : public testing::TestWithParam<Target> {};

TEST_P(CopyFileBytes, CopiesTheFirstBytesAfterWhatTheTargetHolds) {
  TempDir dir;
  // 393,221 bytes, more than a Linux pipe holds by default, with an odd tail that fills no whole
  // block.
  const std::string source = pattern_bytes(3 * 128 * 1024 + 5, 2);
  // The extra text lies past the length asked for and must not arrive.
  write_file(dir.path("source"), source + "grown since");
  const int from = ::open(dir.path("source").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(from, 0);
  std::string copied;
  if (GetParam() == Target::pipe) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The pipe is drained while the copy runs; once full, it would block the writer for good.
    std::thread reader([&] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        copied.append(buffer, static_cast<std::size_t>(n));
    });
    ASSERT_TRUE(write_all(ends[1], "head"));
    EXPECT_TRUE(copy_file_bytes(from, source.size(), ends[1]));
    ::close(ends[1]);
    // Joined only after the write end is closed, since the reader's loop runs until end of file.
    reader.join();
    ::close(ends[0]);
  } else {
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC |
                      (GetParam() == Target::appending_file ? O_APPEND : 0);
    const int to = ::open(dir.path("target").c_str(), flags, 0600);
    ASSERT_GE(to, 0);
    ASSERT_TRUE(write_all(to, "head"));
    EXPECT_TRUE(copy_file_bytes(from, source.size(), to));
    ::close(to);
    copied = read_file(dir.path("target"));
  }
  ::close(from);
  // Compared as a bool so that a failure prints the size, not both long strings.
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
  errno = 0;
  EXPECT_FALSE(copy_file_bytes(from, 2000, to));
  EXPECT_EQ(errno, SOURCE_ENDED_EARLY);
  EXPECT_STREQ(describe_error(errno), "No data available");
  ::close(from);
  ::close(to);
}

}  // namespace
