#include <cerrno>
#include <string>

#include <windows.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/platform.h"

namespace {

// Names are UTF-8 inside romlink, whatever the system's code page.
TEST(OpenForReading, OpensNamesInAnyScript) {
  TempDir dir;
  const std::wstring wide_root(dir.root.begin(), dir.root.end());
  const std::wstring wide_name = wide_root + L"\\b\u00e9g \u00f1 \u65e5.bin";
  HANDLE file = ::CreateFileW(wide_name.c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(file, "r\r\n\x1a", 4, &written, nullptr));
  ::CloseHandle(file);

  const int fd =
      open_for_reading(dir.root + "\\b\xc3\xa9g \xc3\xb1 \xe6\x97\xa5.bin");
  ASSERT_GE(fd, 0);
  char bytes[8];
  // Binary mode: the CR LF and the 0x1A come through as stored.
  EXPECT_EQ(read_some(fd, bytes, sizeof bytes), 4);
  EXPECT_EQ(std::string(bytes, 4), "r\r\n\x1a");
  EXPECT_EQ(read_some(fd, bytes, sizeof bytes), 0);
  close_keeping_errno(fd);
}

TEST(OpenForReading, FailsQuietlyWithTheReasonInErrno) {
  TempDir dir;
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {
      {"", ENOENT},
      {dir.path("missing"), ENOENT},
      {dir.path("missing\\b.bin"), ENOENT},
      {dir.path("not utf-8 \xff"), EILSEQ},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(open_for_reading(c.path), -1) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
}

// As on POSIX systems, a directory opens and its first read fails.
TEST(OpenForReading, OpensADirectoryWhoseFirstReadFails) {
  TempDir dir;
  errno = 0;
  const int fd = open_for_reading(dir.root);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(errno, 0);
  char bytes[8];
  EXPECT_EQ(read_some(fd, bytes, sizeof bytes), -1);
  EXPECT_EQ(errno, EISDIR);
  close_keeping_errno(fd);
}

}  // namespace
