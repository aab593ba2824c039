// The POSIX cases of replacing the output: links, hard links, devices,
// shared directories and mounts.

#include "platform/output_file.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/platform.h"
#include "platform/posix/in_place.h"
#include "platform/posix/system_calls.h"
#include "shared_directory_guards.h"

namespace {

// The directory that holds romlink's new file, while it is open: "" when
// there is none (the output is written in place).
std::string where_the_new_file_is(const std::vector<std::string>& directories) {
  for (const std::string& directory : directories)
    if (!leftovers(directory).empty()) return directory;
  return "";
}

// A file mounted over the output's name after it was opened: the rename
// is refused (EBUSY), but the file can be written in place.
TEST(OutputFile, AFileMountedOverTheNameMeanwhileGetsTheImageInPlace) {
  REPLACES_EXISTING_OUTPUTS();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount";
  TempDir dir;
  const std::string path = dir.path("game");
  write_file(path, "old");
  write_file(dir.path("volume"), "the volume's old bytes");
  OutputFile output;
  ASSERT_TRUE(output.open(path, 5).ok());
  int writes = 0;
  ASSERT_TRUE(output
                  .write([&writes](int fd) {
                    ++writes;
                    return write_all(fd, "image");
                  })
                  .ok());
  ASSERT_EQ(leftovers(dir.root).size(), 1u);
  if (::mount(dir.path("volume").c_str(), path.c_str(), nullptr, MS_BIND,
              nullptr) != 0)
    GTEST_SKIP() << "mount --bind refused: " << describe_error(errno);
  const OutputResult kept = output.keep();
  const std::string written = read_file(path);
  ::umount(path.c_str());
  EXPECT_TRUE(kept.ok()) << describe_error(kept.error);
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(written, "image");
  EXPECT_EQ(read_file(dir.path("volume")), "image");
  EXPECT_EQ(names_in(dir.root), (std::vector<std::string>{"game", "volume"}));
}

// Which outputs are replaced by a new file, and which file that replaces.
TEST(OutputFile, ReplacesOnlyPlainFilesWithOneName) {
  REPLACES_EXISTING_OUTPUTS();
  TempDir dir;
  write_file(dir.path("plain"), "");
  write_file(dir.path("linked"), "");
  ASSERT_EQ(::link(dir.path("linked").c_str(), dir.path("other").c_str()), 0);
  ASSERT_EQ(::symlink("plain", dir.path("to_plain").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.path("sub").c_str(), 0755), 0);
  struct Case {
    std::string path;
    std::string replaced;  // "" when written in place
  };
  const Case cases[] = {
      {dir.path("new"), dir.path("new")},
      {dir.path("plain"), dir.path("plain")},
      {dir.path("to_plain"), dir.path("plain")},
      {dir.path("sub/new"), dir.path("sub/new")},
      {dir.path("linked"), ""},
      {"/dev/null", ""},
  };
  for (const Case& c : cases) {
    OutputFile output;
    ASSERT_TRUE(output.open(c.path, 0).ok()) << c.path;
    if (c.replaced.empty()) {
      EXPECT_EQ(where_the_new_file_is({dir.root, dir.path("sub")}), "")
          << c.path;
      continue;
    }
    const std::vector<std::string> new_files =
        leftovers(std::filesystem::path(c.replaced).parent_path().string());
    ASSERT_EQ(new_files.size(), 1u) << c.path;
    EXPECT_EQ(
        new_files[0].rfind(
            std::filesystem::path(c.replaced).filename().string() + ".romlink-",
            0),
        0u)
        << c.path;
  }
  // Every unfinished temporary file went with its OutputFile.
  EXPECT_EQ(names_in(dir.root),
            (std::vector<std::string>{"linked", "other", "plain", "sub",
                                      "to_plain"}));
}

// In a sticky directory that others may write, only our own links and
// files, or its owner's, are followed or replaced; each link of a chain is
// judged in the directory that holds it.
TEST(OutputFile, LinksAndFilesOfOthersInSharedDirectoriesAreNotReplaced) {
  REPLACES_EXISTING_OUTPUTS();
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  // romlink's own judgement, with the system's as it is, throughout.
  const SharedDirectorySettingsLock settings;
  constexpr uid_t kOther = 1234;
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.path("sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.path("shared").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.path("shared").c_str(), 01777), 0);
  write_file(dir.path("t"), "target");
  write_file(dir.path("shared/theirs"), "");
  ASSERT_EQ(::chown(dir.path("shared/theirs").c_str(), kOther, kOther), 0);
  write_file(dir.path("shared/own"), "");
  ASSERT_EQ(::symlink("../t", dir.path("shared/their_link").c_str()), 0);
  ASSERT_EQ(::lchown(dir.path("shared/their_link").c_str(), kOther, kOther), 0);
  ASSERT_EQ(::symlink("../t", dir.path("shared/own_link").c_str()), 0);
  ASSERT_EQ(::symlink("../shared/their_link", dir.path("sub/chain").c_str()),
            0);
  ASSERT_EQ(::symlink("../shared/own_link", dir.path("sub/own_chain").c_str()),
            0);
  struct Case {
    std::string path;
    std::string replaced;  // where the new file is; "" for the in-place open
  };
  const Case cases[] = {
      {dir.path("shared/theirs"), ""},
      {dir.path("shared/their_link"), ""},
      {dir.path("sub/chain"), ""},
      {dir.path("shared/own"), dir.path("shared")},
      {dir.path("shared/own_link"), dir.root},
      {dir.path("sub/own_chain"), dir.root},
      {dir.path("shared/new"), dir.path("shared")},
  };
  for (const Case& c : cases) {
    OutputFile output;
    // The in-place open may be refused, where the system guards these
    // directories itself; either way no new file replaces anything.
    output.open(c.path, 0);
    EXPECT_EQ(
        where_the_new_file_is({dir.root, dir.path("sub"), dir.path("shared")}),
        c.replaced)
        << c.path;
  }
}

// A file held by another writer in place is waited for, up to the wait
// given; once it is let go, the turn is taken at once.
TEST(OutputFile, WritersInPlaceTakeTurns) {
  TempDir dir;
  const std::string path = dir.path("game.exe");
  write_file(path, "old");
  int first = -1;
  ASSERT_EQ(system_output().open_in_place(path, first).step, Step::done);
  int second = -1;
  ASSERT_EQ(open_for_reading(path, second), 0);
  EXPECT_EQ(take_turn(system_calls(), second, 50).error, TURN_TIMED_OUT);
  ASSERT_EQ(close_file(first), 0);
  EXPECT_EQ(take_turn(system_calls(), second, 0).step, Step::done);
  ASSERT_EQ(close_file(second), 0);
}

}  // namespace
