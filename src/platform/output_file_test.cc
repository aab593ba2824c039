// The flow of replacing the output, the same on every system; each
// system's own cases are beside its steps (posix/, win32/). The image is
// written by writers that fail on cue, so that the fall-backs show.

#include "platform/output_file.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/platform.h"

namespace {

// A writer that records each file it is given and what the output held
// then, and fails with the next of `failures` while any are left.
struct Writer {
  Writer(std::string image_bytes, std::string output_path,
         std::vector<int> failing_with = {})
      : image(std::move(image_bytes)),
        path(std::move(output_path)),
        failures(std::move(failing_with)) {}

  std::string image;
  std::string path;
  std::vector<int> failures;
  std::vector<bool> into_output;       // the file was the output itself
  std::vector<std::string> seen_then;  // the output's bytes, before writing
  std::vector<std::vector<std::string>> new_files_then;

  ImageWriter function() {
    return [this](int fd) {
      seen_then.push_back(file_exists(path) ? read_file(path) : "(none)");
      int output = -1;
      into_output.push_back(open_for_reading(path, output) == 0 &&
                            is_same_file(output, fd));
      if (output >= 0) close_file(output);
      new_files_then.push_back(
          leftovers(std::filesystem::path(path).parent_path().string()));
      if (!failures.empty()) {
        const int error = failures.front();
        failures.erase(failures.begin());
        write_all(fd, image.substr(0, image.size() / 2));
        return error;
      }
      return write_all(fd, image);
    };
  }
};

TEST(OutputFile, AppearsUnderItsNameOnlyOnceFinished) {
  REPLACES_EXISTING_OUTPUTS();
  TempDir dir;
  for (const bool existing : {false, true}) {
    const std::string path = dir.path("game.exe");
    if (existing) write_file(path, "old");
    Writer writer("new\r\n", path);
    OutputFile output;
    ASSERT_TRUE(output.open(path, 5).ok());
    ASSERT_TRUE(output.write(writer.function()).ok());
    ASSERT_EQ(writer.seen_then.size(), 1u);
    EXPECT_EQ(writer.seen_then[0], existing ? "old" : "(none)");
    EXPECT_FALSE(writer.into_output[0]);
    ASSERT_EQ(writer.new_files_then[0].size(), 1u);
    const std::string& temporary = writer.new_files_then[0][0];
    EXPECT_EQ(temporary.rfind("game.exe.romlink-", 0), 0u) << temporary;
    EXPECT_EQ(temporary.size(), std::string("game.exe").size() + 15);
    ASSERT_TRUE(output.keep().ok());
    EXPECT_EQ(read_file(path), "new\r\n");
    EXPECT_EQ(names_in(dir.root), std::vector<std::string>{"game.exe"});
  }
}

TEST(OutputFile, DiscardingKeepsTheOldFile) {
  REPLACES_EXISTING_OUTPUTS();
  TempDir dir;
  const std::string path = dir.path("game.exe");
  write_file(path, "old");
  Writer writer("half an image", path, {EIO});
  OutputFile output;
  ASSERT_TRUE(output.open(path, 13).ok());
  const OutputResult written = output.write(writer.function());
  EXPECT_EQ(written.error, EIO);
  EXPECT_FALSE(written.left.has_value());
  EXPECT_TRUE(output.discard().ok());
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(names_in(dir.root), std::vector<std::string>{"game.exe"});
}

// A rename the checks could not foresee being refused, where the output
// cannot be opened in place either: the finished image is never thrown
// away, but stays in the new file, which the result names.
TEST(OutputFile, ARefusedRenameWithNoOutputToOpenKeepsTheNewImage) {
  TempDir dir;
  const std::string path = dir.path("game.exe");
  Writer writer("image", path);
  OutputFile output;
  ASSERT_TRUE(output.open(path, 5).ok());
  ASSERT_TRUE(output.write(writer.function()).ok());
  // A directory has taken the name meanwhile: no file can replace it, and
  // it cannot be opened for writing (which Windows calls being denied).
  std::filesystem::create_directories(path + "/inside");
  const OutputResult kept = output.keep();
  EXPECT_TRUE(kept.error == EISDIR || kept.error == EACCES) << kept.error;
  EXPECT_FALSE(writer.into_output[0]);
  ASSERT_TRUE(kept.left.has_value());
  EXPECT_TRUE(kept.left->holds_image);
  EXPECT_EQ(kept.left->error, kept.error);
  const std::vector<std::string> left = leftovers(dir.root);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(kept.left->path, dir.path(left[0]));
  EXPECT_EQ(read_file(dir.path(left[0])), "image");
  EXPECT_TRUE(output.discard().ok());
  EXPECT_EQ(leftovers(dir.root), left) << "the kept image went with discard";
}

// Written in place, the old bytes are written over and what is left of
// them beyond the image is cut off at the end, so that nothing is emptied
// before the image's space is certain.
TEST(OutputFile, InPlaceTheOldBytesGoOnlyAsTheImageComes) {
  TempDir dir;
  const std::string path = dir.path("game.exe");
  const std::string link = dir.path("other name");
  write_file(path, "the old, longer output");
  std::filesystem::create_hard_link(path, link);
  Writer writer("image", path);
  OutputFile output;
  ASSERT_TRUE(output.open(path, 5).ok());
  ASSERT_TRUE(output.write(writer.function()).ok());
  EXPECT_EQ(writer.into_output, std::vector<bool>{true});
  EXPECT_EQ(writer.seen_then[0], "the old, longer output");
  EXPECT_EQ(read_file(path), "imageld, longer output");
  ASSERT_TRUE(output.keep().ok());
  EXPECT_EQ(read_file(path), "image");
  EXPECT_EQ(read_file(link), "image");
}

// Out of space for a new file beside an existing output, the new file goes,
// which gives its space back, and the image is written again into the
// output itself, where its own space serves; a new output has no space of
// its own to give, and other errors are errors.
// Whether the room for a write in place can be made certain in `dir`.
bool room_is_certain_in(const TempDir& dir) {
  const std::string probe = dir.path("probe");
  write_file(probe, "old");
  const int fd = open_to_write(probe);
  const bool certain =
      fd >= 0 && system_output().reserve_space(fd, 5, true).step == Step::done;
  if (fd >= 0) close_fd(fd);
  std::filesystem::remove(probe);
  return certain;
}

TEST(OutputFile, OutOfSpaceAnExistingOutputIsWrittenInPlaceInstead) {
  REPLACES_EXISTING_OUTPUTS();
  for (const int out_of_space : out_of_space_errors()) {
    SCOPED_TRACE(describe_error(out_of_space));
    TempDir dir;
    const bool certain = room_is_certain_in(dir);
    const std::string path = dir.path("game.exe");
    write_file(path, "old");
    Writer writer("image", path, {out_of_space});
    OutputFile output;
    ASSERT_TRUE(output.open(path, 5).ok());
    const OutputResult written = output.write(writer.function());
    if (written.ok()) {
      ASSERT_EQ(writer.into_output.size(), 2u);
      EXPECT_FALSE(writer.into_output[0]);
      EXPECT_TRUE(writer.into_output[1]);
      EXPECT_EQ(writer.new_files_then[1], std::vector<std::string>{})
          << "the new file was still there when the output was written in "
             "place";
      // The old bytes are untouched until the image comes; where the room
      // was made by writing it (no call takes space ahead), zeros follow.
      const std::string& then = writer.seen_then[1];
      EXPECT_EQ(then.substr(0, 3), "old");
      EXPECT_EQ(then.find_first_not_of('\0', 3), std::string::npos) << then;
      ASSERT_TRUE(output.keep().ok());
      EXPECT_EQ(read_file(path), "image");
    } else {
      // Where the room cannot be made certain (a file system that takes no
      // space ahead, as under wine), the old output stays whole and the
      // run fails for the want of space it met, before writing in place.
      EXPECT_FALSE(certain) << "room was certain, and yet not written";
      EXPECT_EQ(written.error, out_of_space);
      EXPECT_EQ(writer.into_output.size(), 1u);
      EXPECT_EQ(read_file(path), "old");
    }
    EXPECT_EQ(names_in(dir.root), std::vector<std::string>{"game.exe"});

    Writer new_writer("image", dir.path("new.exe"), {out_of_space});
    OutputFile new_output;
    ASSERT_TRUE(new_output.open(new_writer.path, 5).ok());
    const OutputResult instead = new_output.write(new_writer.function());
    EXPECT_EQ(instead.error, out_of_space);
    EXPECT_EQ(new_writer.into_output.size(), 1u);
    EXPECT_EQ(names_in(dir.root), std::vector<std::string>{"game.exe"});
  }
}

}  // namespace
