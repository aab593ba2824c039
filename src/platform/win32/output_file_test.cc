// The Windows cases of replacing the output: running programs,
// attributes, devices and read-only files.

#include "platform/output_file.h"

#include <cerrno>
#include <string>

#include <windows.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/platform.h"
#include "platform/win32/in_place.h"

namespace {

ImageWriter writing(const std::string& image) {
  return [image](int fd) { return write_all(fd, image); };
}

std::wstring wide(const std::string& narrow) {
  return std::wstring(narrow.begin(), narrow.end());
}

// Windows refuses to replace or write a program that is running, but lets
// it be renamed: the running file is moved aside and the new one takes
// its name.
TEST(OutputFile, ReplacesAProgramThatIsRunning) {
  TempDir dir;
  const std::string path = dir.path("game.exe");
  write_file(path, read_file(ROMLINK_SLEEPER_PATH));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::wstring command = L"game.exe";
  ASSERT_TRUE(::CreateProcessW(wide(path).c_str(), command.data(), nullptr,
                               nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process));
  ::WaitForInputIdle(process.hProcess, 2000);
  ::Sleep(500);

  OutputFile output;
  ASSERT_TRUE(output.open(path, 9).ok());
  ASSERT_TRUE(output.write(writing("new image")).ok());
  EXPECT_TRUE(output.keep().ok());
  EXPECT_EQ(read_file(path), "new image");
  // The old file waits under a name of ours until the program ends.
  for (const std::string& name : names_in(dir.root))
    EXPECT_TRUE(name == "game.exe" ||
                name.rfind("game.exe.romlink-old-", 0) == 0)
        << name;

  ::TerminateProcess(process.hProcess, 0);
  ::WaitForSingleObject(process.hProcess, 5000);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
}

// What a write in place would keep, the replacement keeps: here the old
// file's attributes. (Wine keeps no access lists to compare.)
TEST(OutputFile, AReplacedFileKeepsItsAttributes) {
  TempDir dir;
  const std::string path = dir.path("game.exe");
  write_file(path, "old");
  ASSERT_TRUE(::SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_HIDDEN));
  OutputFile output;
  ASSERT_TRUE(output.open(path, 9).ok());
  EXPECT_EQ(leftovers(dir.root).size(), 1u) << "no new file";
  ASSERT_TRUE(output.write(writing("new image")).ok());
  ASSERT_TRUE(output.keep().ok());
  EXPECT_EQ(read_file(path), "new image");
  const DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
  EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(names_in(dir.root), std::vector<std::string>{"game.exe"});
  ::SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(OutputFile, DevicesAndReadOnlyFilesAreOpenedInPlace) {
  TempDir dir;
  {
    OutputFile output;
    ASSERT_TRUE(output.open("NUL", 7).ok());
    EXPECT_TRUE(output.write(writing("nothing")).ok());
    EXPECT_TRUE(output.keep().ok());
  }
  const std::string locked = dir.path("locked.exe");
  write_file(locked, "old");
  ASSERT_TRUE(
      ::SetFileAttributesW(wide(locked).c_str(), FILE_ATTRIBUTE_READONLY));
  // Windows refuses to open it for writing; wine run by root lets root
  // write it. Either way it is never replaced behind the user's back.
  OutputFile output;
  const OutputResult opened = output.open(locked, 0);
  if (opened.ok()) {
    EXPECT_EQ(leftovers(dir.root), std::vector<std::string>{});
  } else {
    EXPECT_EQ(opened.error, EACCES);
    EXPECT_EQ(read_file(locked), "old");
  }
  output.discard();
  ::SetFileAttributesW(wide(locked).c_str(), FILE_ATTRIBUTE_NORMAL);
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
  EXPECT_EQ(take_turn(second, 50), TURN_TIMED_OUT);
  ASSERT_EQ(close_file(first), 0);
  EXPECT_EQ(take_turn(second, 0), 0);
  ASSERT_EQ(close_file(second), 0);
}

}  // namespace
