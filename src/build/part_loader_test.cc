/*
 * Tests how part files are opened and read whole: the outcome, the bytes left in the target and
 * the value left in errno. Most tests write a file in a temporary directory, open it with
 * open_part_stream and pass the stream to read_whole_part. errno is often set beforehand, so that
 * a call that changes it, or fails to set it, is noticed.
 */
#include "build/part_loader.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

TEST(ReadWholePart, ReadsEveryByteOfFilesOfAnySize) {
  TempDir dir;
  // Around the first read size and its doubling, where a growing buffer
  // could lose or repeat bytes.
  for (std::size_t size :
       {0u, 1u, 4095u, 4096u, 65535u, 65536u, 65537u, 131073u, 300001u}) {
    std::string bytes = pattern_bytes(size, 3);
    write_file(dir.path("part"), bytes);
    PartStream stream = open_part_stream(dir.path("part"));
    ASSERT_FALSE(stream.failed());
    ByteString target = "old contents";
    // A value that a successful read has no reason to set, so finding it afterwards shows that
    // errno was kept.
    errno = EACCES;
    EXPECT_EQ(read_whole_part(stream, target), PartRead::whole);
    EXPECT_EQ(errno, EACCES) << size;
    EXPECT_EQ(target, bytes) << size;
  }
}

TEST(ReadWholePart, KeepsLineEndsZeroesAndEndOfFileMarks) {
  TempDir dir;
  // Twelve bytes, counted by hand because the literal holds zeros that would otherwise end it
  // early.
  const std::string bytes("\r\n\0\x1a\n\r\x1a\0tail", 12);
  write_file(dir.path("part"), bytes);
  PartStream stream = open_part_stream(dir.path("part"));
  ByteString target;
  read_whole_part(stream, target);
  EXPECT_EQ(target, bytes);
}

TEST(ReadWholePart, RefusesMoreThanTheLimit) {
  TempDir dir;
  struct Case {
    std::size_t size;
    PartRead outcome;
  };
  // With a limit of 4096 the buffer gets room for 4097 bytes, so both larger files are refused at
  // the first byte over the limit, however long they are.
  for (Case c :
       {Case{4095, PartRead::whole}, Case{4096, PartRead::whole},
        Case{4097, PartRead::over_limit}, Case{200000, PartRead::over_limit}}) {
    write_file(dir.path("part"), pattern_bytes(c.size));
    PartStream stream = open_part_stream(dir.path("part"));
    ByteString target;
    errno = 0;
    EXPECT_EQ(read_whole_part(stream, target, 4096), c.outcome) << c.size;
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(target.size(), c.outcome == PartRead::whole ? c.size : 0u);
  }
}

// A failed stream is turned away before the target is cleared, unlike the later failures, which
// empty it.
TEST(ReadWholePart, LeavesTheTargetAloneForAFailedStream) {
  PartStream stream = open_part_stream("");
  EXPECT_TRUE(stream.failed());
  EXPECT_EQ(errno, ENOENT);
  ByteString target = "untouched";
  EXPECT_EQ(read_whole_part(stream, target), PartRead::not_open);
  EXPECT_EQ(target, "untouched");
}

// The terminal is expected to give some bytes and then fail with EIO, so the target has to be
// emptied after it was partly filled.
TEST(ReadWholePart, DropsWhatWasReadBeforeAReadError) {
  int terminal = terminal_yielding("partial");
  if (terminal < 0) GTEST_SKIP() << "no pseudo-terminal here";
  PartStream stream(terminal);
  ByteString target;
  errno = 0;
  EXPECT_EQ(read_whole_part(stream, target), PartRead::read_error);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(target, "");
}

// Where a directory can be opened for reading, the error comes only with the first read.
TEST(ReadWholePart, ReportsADirectoryThroughErrno) {
  TempDir dir;
  errno = 0;
  PartStream stream = open_part_stream(dir.root);
  if (stream.failed())
    GTEST_SKIP() << "this system opens no directory as a file";
  EXPECT_EQ(errno, 0);
  ByteString target = "x";
  EXPECT_EQ(read_whole_part(stream, target), PartRead::read_error);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(target, "");
}

TEST(OpenPartStream, FailsQuietlyAndRecordsWhy) {
  TempDir dir;
  struct Case {
    std::string path;
    int error;
  };
  for (const Case& c : {Case{"", ENOENT}, Case{dir.path("missing"), ENOENT},
                        Case{dir.path("missing/x"), ENOENT}}) {
    // Reset for each case, since all expect ENOENT and an earlier one could otherwise satisfy a
    // later check.
    errno = 0;
    EXPECT_TRUE(open_part_stream(c.path).failed()) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
}

}  // namespace
