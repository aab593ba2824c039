/*
 * Runs read_whole_part on inputs from open_input_file, or on a bare descriptor, and checks the
 * PartRead outcome together with the file's error and the target. The outcome settles what the
 * target holds: whole replaces its contents, over_limit and read_error leave it empty, and
 * not_open leaves it as it was.
 */
#include "run/part_loader.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "byte_string_printer.h"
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
    InputFile file = open_input_file(dir.path("part"));
    ASSERT_FALSE(file.failed());
    // Filled beforehand, so that appending instead of replacing would show, even for the empty
    // file.
    ByteString target = "old contents";
    EXPECT_EQ(read_whole_part(file, target), PartRead::whole);
    EXPECT_EQ(file.error, 0) << size;
    EXPECT_EQ(target, bytes) << size;
  }
}

TEST(ReadWholePart, KeepsLineEndsZeroesAndEndOfFileMarks) {
  TempDir dir;
  // The length is explicit because the literal holds zero bytes: without it the string would stop
  // after "\r\n".
  const std::string bytes("\r\n\0\x1a\n\r\x1a\0tail", 12);
  write_file(dir.path("part"), bytes);
  InputFile file = open_input_file(dir.path("part"));
  ByteString target;
  read_whole_part(file, target);
  EXPECT_EQ(target, bytes);
}

TEST(ReadWholePart, RefusesMoreThanTheLimit) {
  TempDir dir;
  struct Case {
    std::size_t size;
    PartRead outcome;
  };
  // The limit is inclusive: 4096 bytes still load, 4097 do not.
  for (Case c :
       {Case{4095, PartRead::whole}, Case{4096, PartRead::whole},
        Case{4097, PartRead::over_limit}, Case{200000, PartRead::over_limit}}) {
    write_file(dir.path("part"), pattern_bytes(c.size));
    InputFile file = open_input_file(dir.path("part"));
    ByteString target;
    EXPECT_EQ(read_whole_part(file, target, 4096), c.outcome) << c.size;
    // Exceeding the limit sets no error, so only the outcome tells it from a complete read.
    EXPECT_EQ(file.error, 0);
    EXPECT_EQ(target.size(), c.outcome == PartRead::whole ? c.size : 0u);
  }
}

TEST(ReadWholePart, LeavesTheTargetAloneForAFailedFile) {
  InputFile file = open_input_file("");
  EXPECT_TRUE(file.failed());
  EXPECT_EQ(file.error, ENOENT);
  ByteString target = "untouched";
  EXPECT_EQ(read_whole_part(file, target), PartRead::not_open);
  EXPECT_EQ(target, "untouched");
}

TEST(ReadWholePart, DropsWhatWasReadBeforeAReadError) {
  // The descriptor yields some bytes before reading fails with EIO, so an empty target shows they
  // were discarded.
  int terminal = terminal_yielding("partial");
  if (terminal < 0) GTEST_SKIP() << "no pseudo-terminal here";
  InputFile file(terminal);
  ByteString target;
  EXPECT_EQ(read_whole_part(file, target), PartRead::read_error);
  EXPECT_EQ(file.error, EIO);
  EXPECT_EQ(target, "");
}

}  // namespace
