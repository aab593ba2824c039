/*
 * Checks the image's computed length, then the bytes, mode and report of the file written from the
 * same parts. The fixture fills the parts by hand instead of loading them, so each size has to be
 * set to match its bytes, and a test can make the two disagree. Writes expected to fail run as
 * death tests in a child process; what they leave on disk is read back by the parent.
 */
#include "run/output_writer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "as_a_run.h"
#include "fixtures.h"
#include "run/part_loader.h"

namespace {

// A beginning part held in memory, a ROM image and, when asked, an ending
// part copied from a file.
class OutputImage : public testing::Test {
 protected:
  void SetUp() override {
    // The length is given because the bytes hold a NUL. The literal is split after \x7f since the
    // E would be read as another hex digit.
    begin = std::string(
        "\x7f"
        "ELF\0\r\n",
        7);
    parts.begin_part.bytes = begin;
    parts.begin_part.size = begin.size();
    parts.rom_image = pattern_bytes(ROM_IMAGE_SIZE, 9);
  }
  void copy_end_from(const std::string& path, const std::string& bytes) {
    write_file(path, bytes);
    parts.end_part.file = open_input_file(path);
    parts.end_part.size = bytes.size();
  }

  TempDir dir;
  std::string begin;
  BuildParts parts;
};

TEST_F(OutputImage, CountsTheThreePartsBackToBack) {
  EXPECT_EQ(output_image_size(parts, "out"), 7u + 4096u);
  copy_end_from(dir.path("end"), std::string("\x1a\0end", 5));
  EXPECT_EQ(output_image_size(parts, "out"), 7u + 4096u + 5u);
}

TEST_F(OutputImage, CreatesAnExecutableFileAndReportsItsLength) {
  const std::string end("\x1a\0end", 5);
  copy_end_from(dir.path("end"), end);
  const std::string path = dir.path("program");
  // 0777 less 027 gives the 0750 expected below. The mask belongs to the whole process, so it is
  // put back before the checks.
  mode_t old_mask = ::umask(027);
  CapturedFd out(1);
  write_output_image(parts, output_image_size(parts, path), path);
  std::string report = out.finish();
  ::umask(old_mask);
  EXPECT_EQ(report, path + ": 4108 bytes.\n");
  EXPECT_EQ(read_file(path), begin + std::string(parts.rom_image.view()) + end);
  EXPECT_EQ(mode_of(path), 0750u);
}

TEST_F(OutputImage, TruncatesAnExistingFileAndKeepsItsMode) {
  const std::string path = dir.path("program");
  // Longer than the 4103 bytes of the new image, so any old tail left behind would show.
  write_file(path, std::string(20000, 'x'));
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  CapturedFd out(1);
  write_output_image(parts, output_image_size(parts, path), path);
  out.finish();
  EXPECT_EQ(read_file(path), begin + std::string(parts.rom_image.view()));
  EXPECT_EQ(mode_of(path), 0640u);
}

TEST_F(OutputImage, EndsTheRunWhenTheFileCannotBeWritten) {
  const auto write_to = [&](const std::string& path) {
    end_as_a_run([&] { write_output_image(parts, 4103, path); });
  };
  EXPECT_EXIT(write_to(dir.path("no/such/dir")), testing::ExitedWithCode(1),
              "^Unable to create binary .*/no/such/dir: No such file or "
              "directory\n$");
  EXPECT_EXIT(write_to(dir.root), testing::ExitedWithCode(1),
              "^Unable to create binary .*: Is a directory\n$");
  // This device opens but refuses the bytes, so the message says write, not create.
  EXPECT_EXIT(write_to("/dev/full"), testing::ExitedWithCode(1),
              "^Unable to write binary /dev/full: No space left on device\n$");
}

// A copied part that has lost bytes since it was loaded must not leave a
// short image behind: the run fails and says why.
TEST_F(OutputImage, APartShortenedSinceLoadingFailsTheWrite) {
  REPLACES_EXISTING_OUTPUTS();
  copy_end_from(dir.path("end"), "12345");
  // The image size passed below agrees with this: 7 + 4096 + 9 = 4112.
  parts.end_part.size = 9;  // as announced before it lost four bytes
  const std::string path = dir.path("program");
  write_file(path, "old");
  EXPECT_EXIT(end_as_a_run([&] { write_output_image(parts, 4112, path); }),
              testing::ExitedWithCode(1),
              "^Unable to write binary .*program: No data available\n$");
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(names_in(dir.root), (std::vector<std::string>{"end", "program"}));
}

}  // namespace
