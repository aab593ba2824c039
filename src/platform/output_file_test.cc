// The flow of replacing the output, the same on every system; each
// system's own cases are beside its steps (posix/, win32/).

#include "platform/output_file.h"

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/platform.h"

namespace {

TEST(OutputFile, AppearsUnderItsNameOnlyOnceFinished) {
  REPLACES_EXISTING_OUTPUTS();
  TempDir dir;
  for (const bool existing : {false, true}) {
    const std::string path = dir.path("game.exe");
    if (existing) write_file(path, "old");
    OutputFile output;
    ASSERT_TRUE(output.open(path, 5).ok());
    const std::string temporary(output.temporary_path().view());
    EXPECT_EQ(temporary.rfind(path + ".romlink-", 0), 0u) << temporary;
    EXPECT_EQ(temporary.size(), path.size() + 15);
    ASSERT_EQ(0, write_all(output.fd(), "new\r\n"));
    if (existing) {
      EXPECT_EQ(read_file(path), "old");
    } else {
      EXPECT_FALSE(file_exists(path));
    }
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
  OutputFile output;
  ASSERT_TRUE(output.open(path, 13).ok());
  ASSERT_EQ(0, write_all(output.fd(), "half an im"));
  EXPECT_TRUE(output.discard().ok());
  EXPECT_EQ(output.fd(), -1);
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(names_in(dir.root), std::vector<std::string>{"game.exe"});
}

// A rename the checks could not foresee being refused: the output is
// opened in place for the image to be written again, or, where that
// cannot be opened either, the run fails, and the temporary file goes.
TEST(OutputFile, ARefusedRenameWritesTheFinishedImageInPlace) {
  TempDir dir;
  const std::string path = dir.path("game.exe");
  OutputFile output;
  ASSERT_TRUE(output.open(path, 5).ok());
  ASSERT_EQ(0, write_all(output.fd(), "image"));
  // A directory has taken the name meanwhile: no file can replace it, and
  // it cannot be opened for writing (which Windows calls being denied).
  std::filesystem::create_directories(path + "/inside");
  const OutputStatus kept = output.keep();
  EXPECT_EQ(kept.kind, OutputStatus::Kind::failed);
  EXPECT_TRUE(kept.error == EISDIR || kept.error == EACCES) << kept.error;
  EXPECT_TRUE(output.discard().ok());
  EXPECT_EQ(names_in(dir.root), std::vector<std::string>{"game.exe"});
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
  OutputFile output;
  ASSERT_TRUE(output.open(path, 5).ok());
  ASSERT_TRUE(output.in_place());
  ASSERT_TRUE(output.prepare_in_place().ok());
  EXPECT_EQ(read_file(path), "the old, longer output");
  ASSERT_EQ(0, write_all(output.fd(), "image"));
  ASSERT_TRUE(output.keep().ok());
  EXPECT_EQ(read_file(path), "image");
  EXPECT_EQ(read_file(link), "image");
}

TEST(OutputFile, CannotBeOpenedGivesTheReasonForThePathItself) {
  TempDir dir;
  OutputFile output;
  const OutputStatus opened = output.open(dir.path("missing/game.exe"), 5);
  EXPECT_EQ(opened.kind, OutputStatus::Kind::failed);
  EXPECT_EQ(opened.error, ENOENT);
  EXPECT_TRUE(output.temporary_path().empty());
}

// Out of space for a new file beside an existing output, the output is
// opened in place, where its own space serves, and the new file goes; a
// new output has no space of its own to give, and other errors are
// errors.
TEST(OutputFile, OutOfSpaceAnExistingOutputIsWrittenInPlaceInstead) {
  REPLACES_EXISTING_OUTPUTS();
  TempDir dir;
  const std::string path = dir.path("game.exe");
  write_file(path, "old");
  OutputFile output;
  ASSERT_TRUE(output.open(path, 5).ok());
  ASSERT_FALSE(output.in_place());
  ASSERT_EQ(0, write_all(output.fd(), "ima"));
  EXPECT_EQ(output.write_in_place_instead(EIO).kind,
            OutputStatus::Kind::failed);
  ASSERT_EQ(output.write_in_place_instead(ENOSPC).kind,
            OutputStatus::Kind::write_again);
  ASSERT_TRUE(output.in_place());
  EXPECT_EQ(names_in(dir.root), std::vector<std::string>{"game.exe"});
  const OutputStatus prepared = output.prepare_in_place();
  if (prepared.ok()) {
    ASSERT_EQ(0, write_all(output.fd(), "image"));
    ASSERT_TRUE(output.keep().ok());
    EXPECT_EQ(read_file(path), "image");
  } else {
    // Where the room cannot be made certain (a file system that takes no
    // space ahead, as under wine), the old output stays whole and the run
    // fails for the want of space it met.
    EXPECT_EQ(prepared.error, ENOSPC);
    EXPECT_TRUE(output.discard().ok());
    EXPECT_EQ(read_file(path), "old");
  }

  OutputFile new_output;
  ASSERT_TRUE(new_output.open(dir.path("new.exe"), 5).ok());
  const OutputStatus instead = new_output.write_in_place_instead(ENOSPC);
  EXPECT_EQ(instead.kind, OutputStatus::Kind::failed);
  EXPECT_EQ(instead.error, ENOSPC);
  EXPECT_TRUE(new_output.discard().ok());
  EXPECT_EQ(names_in(dir.root), std::vector<std::string>{"game.exe"});
}

}  // namespace
