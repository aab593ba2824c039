#include "run/output_writer.h"

#include <gtest/gtest.h>

#include "console/console.h"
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

TEST_F(OutputImage, CreatesAnExecutableFileAndReportsItsLength) {
  const std::string end("\x1a\0end", 5);
  copy_end_from(dir.path("end"), end);
  const std::string path = dir.path("program");
  const mode_t old_mask = set_creation_mask(027);
  CapturedFd out(1);
  write_output_image(parts, output_image_size(parts, path), path);
  std::string report = out.finish();
  set_creation_mask(old_mask);
  EXPECT_EQ(report, path + ": 4108 bytes.\n");
  EXPECT_EQ(read_file(path), begin + parts.rom_image + end);
  if (kHasPermissionBits) {
    EXPECT_EQ(mode_of(path), 0750u);
  }
}

// A copied part that has lost bytes since it was loaded must not leave a
// short image behind: the run fails and says why.
TEST_F(OutputImage, APartShortenedSinceLoadingFailsTheWrite) {
  REPLACES_EXISTING_OUTPUTS();
  copy_end_from(dir.path("end"), "12345");
  parts.end_part.size = 9;  // as announced before it lost four bytes
  const std::string path = dir.path("program");
  write_file(path, "old");
  int status = 0;
  std::string told;
  {
    CapturedFd out(1);
    CapturedFd err(2);
    try {
      write_output_image(parts, 4112, path);
    } catch (const RunEnded& ended) {
      status = ended.status;
    }
    told = err.finish();
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(told, "Unable to write binary " + path + ": No data available\n");
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(names_in(dir.root), (std::vector<std::string>{"end", "program"}));
}

}  // namespace
