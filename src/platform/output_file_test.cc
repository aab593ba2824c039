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
  TempDir dir;
  for (const bool existing : {false, true}) {
    const std::string path = dir.path("game.exe");
    if (existing) write_file(path, "old");
    OutputFile output;
    ASSERT_TRUE(output.open(path));
    const std::string temporary(output.temporary_path.view());
    EXPECT_EQ(temporary.rfind(path + ".romlink-", 0), 0u) << temporary;
    EXPECT_EQ(temporary.size(), path.size() + 15);
    ASSERT_TRUE(write_all(output.fd, "new\r\n"));
    if (existing) {
      EXPECT_EQ(read_file(path), "old");
    } else {
      EXPECT_FALSE(file_exists(path));
    }
    ASSERT_EQ(output.keep(), OutputFile::Kept::whole);
    EXPECT_EQ(read_file(path), "new\r\n");
    EXPECT_EQ(names_in(dir.root), std::vector<std::string>{"game.exe"});
  }
}

TEST(OutputFile, DiscardingKeepsTheOldFileAndTheReason) {
  TempDir dir;
  const std::string path = dir.path("game.exe");
  write_file(path, "old");
  OutputFile output;
  ASSERT_TRUE(output.open(path));
  ASSERT_TRUE(write_all(output.fd, "half an im"));
  errno = ENOSPC;
  EXPECT_TRUE(output.discard());
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(output.fd, -1);
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(names_in(dir.root), std::vector<std::string>{"game.exe"});
}

// A rename the checks could not foresee being refused: the finished image
// goes into the output in place, or, where that cannot be opened either,
// nowhere, and the temporary file goes.
TEST(OutputFile, ARefusedRenameWritesTheFinishedImageInPlace) {
  TempDir dir;
  const std::string path = dir.path("game.exe");
  OutputFile output;
  ASSERT_TRUE(output.open(path));
  ASSERT_TRUE(write_all(output.fd, "image"));
  // A directory has taken the name meanwhile: no file can replace it, and
  // it cannot be opened for writing (which Windows calls being denied).
  std::filesystem::create_directories(path + "/inside");
  EXPECT_EQ(output.keep(), OutputFile::Kept::failed);
  EXPECT_TRUE(errno == EISDIR || errno == EACCES) << errno;
  EXPECT_TRUE(output.discard());
  EXPECT_EQ(names_in(dir.root), std::vector<std::string>{"game.exe"});
}

TEST(OutputFile, CannotBeOpenedGivesTheReasonForThePathItself) {
  TempDir dir;
  OutputFile output;
  errno = 0;
  EXPECT_FALSE(output.open(dir.path("missing/game.exe")));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(output.temporary_path.empty());
}

}  // namespace
