/*
 * Tests the join of the three parts and the writing of the joined image. The fixture fills the
 * process-wide byte strings, assemble_output_image joins them into output_image, and
 * write_output_image puts that on disk, so each test assembles before it writes.
 */
#include "build/output_writer.h"

#include <cerrno>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "build/part_loader.h"
#include "fixtures.h"

namespace {

class OutputImage : public testing::Test {
 protected:
  void SetUp() override {
    // The count is given because the bytes hold a zero, and the literal is split so that the E is
    // not read as a hex digit of \x7f.
    begin_part = std::string(
        "\x7f"
        "ELF\0\r\n",
        7);
    rom_image = pattern_bytes(ROM_IMAGE_SIZE, 9);
    end_part.clear();
    // Left over on purpose: a join that appended instead of replacing would fail the comparisons.
    output_image = "stale";
  }
  void TearDown() override {
    begin_part.clear();
    rom_image.clear();
    end_part.clear();
    output_image.clear();
  }
};

TEST_F(OutputImage, JoinsTheThreePartsBackToBack) {
  // The join takes over the beginning part's block, so the expected image
  // is made from a copy.
  const ByteString begin = begin_part;
  errno = ENOENT;
  assemble_output_image("out");
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(output_image, begin + rom_image);

  begin_part = begin;
  end_part = std::string("\x1a\0end", 5);
  assemble_output_image("out");
  EXPECT_EQ(output_image, begin + rom_image + end_part);
  EXPECT_EQ(output_image.size(), 7u + 4096u + 5u);
  EXPECT_EQ(rom_image, pattern_bytes(ROM_IMAGE_SIZE, 9));
}

TEST_F(OutputImage, CreatesAnExecutableFileAndReportsItsLength) {
  TempDir dir;
  std::string path = dir.path("program");
  assemble_output_image(path);
  // The umask belongs to the whole process, so it is fixed here for a known mode, 0777 less 027
  // being 0750, and put back afterwards.
  mode_t old_mask = ::umask(027);
  CapturedFd out(1);
  write_output_image(path);
  std::string report = out.finish();
  ::umask(old_mask);
  EXPECT_EQ(report, path + ": 4103 bytes.\n");
  EXPECT_EQ(read_file(path), output_image);
  EXPECT_EQ(mode_of(path), 0750u);
}

TEST_F(OutputImage, TruncatesAnExistingFileAndKeepsItsMode) {
  TempDir dir;
  std::string path = dir.path("program");
  // Longer than the 4103-byte image, so old bytes left past its end would show.
  write_file(path, std::string(20000, 'x'));
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  assemble_output_image(path);
  CapturedFd out(1);
  write_output_image(path);
  out.finish();
  EXPECT_EQ(read_file(path), output_image);
  EXPECT_EQ(mode_of(path), 0640u);
}

// Each EXPECT_EXIT runs its statement in a child process, so ending the run does not end the test.
// /dev/full opens but refuses every write, which reaches the write message rather than the create
// one.
TEST_F(OutputImage, EndsTheRunWhenTheFileCannotBeWritten) {
  TempDir dir;
  assemble_output_image("out");
  EXPECT_EXIT(write_output_image(dir.path("no/such/dir")),
              testing::ExitedWithCode(1),
              "^Unable to create binary .*/no/such/dir: No such file or "
              "directory\n$");
  EXPECT_EXIT(write_output_image(dir.root), testing::ExitedWithCode(1),
              "^Unable to create binary .*: Is a directory\n$");
  EXPECT_EXIT(write_output_image("/dev/full"), testing::ExitedWithCode(1),
              "^Unable to write binary /dev/full: No space left on device\n$");
}

}  // namespace
