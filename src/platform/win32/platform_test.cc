#include <cerrno>
#include <cstddef>
#include <string>

#include <windows.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/platform.h"
#include "platform/win32/errors.h"
#include "platform/win32/in_place.h"

namespace {

// A full disk and a full quota both leave the old output to be written in
// place, where its own space serves.
TEST(ErrnoFor, AFullQuotaIsAFullDisk) {
  for (const DWORD error :
       {DWORD{ERROR_DISK_FULL}, DWORD{ERROR_HANDLE_DISK_FULL},
        DWORD{1295} /* ERROR_DISK_QUOTA_EXCEEDED */}) {
    EXPECT_EQ(errno_for(error), ENOSPC) << error;
    EXPECT_TRUE(is_out_of_space(errno_for(error))) << error;
  }
  EXPECT_FALSE(is_out_of_space(errno_for(ERROR_ACCESS_DENIED)));
}

// Names are UTF-8 inside romlink, whatever the system's code page.
TEST(OpenForReading, OpensNamesInAnyScript) {
  TempDir dir;
  const std::wstring wide_root(dir.root.begin(), dir.root.end());
  const std::wstring wide_name = wide_root + L"\\b\u00e9g \u00f1 \u65e5.bin";
  // Share mode 0 bars other opens, so the handle must be closed before open_for_reading tries the
  // name.
  HANDLE file = ::CreateFileW(wide_name.c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  // A text-mode read would give two bytes, r and LF: CR LF folds and 0x1A ends the file.
  ASSERT_TRUE(::WriteFile(file, "r\r\n\x1a", 4, &written, nullptr));
  ::CloseHandle(file);

  int fd = -1;
  ASSERT_EQ(
      open_for_reading(dir.root + "\\b\xc3\xa9g \xc3\xb1 \xe6\x97\xa5.bin", fd),
      0);
  ASSERT_GE(fd, 0);
  char bytes[8];
  std::size_t count = 0;
  // Binary mode: the CR LF and the 0x1A come through as stored.
  EXPECT_EQ(read_some(fd, bytes, sizeof bytes, count), 0);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(std::string(bytes, 4), "r\r\n\x1a");
  EXPECT_EQ(read_some(fd, bytes, sizeof bytes, count), 0);
  EXPECT_EQ(count, 0u);
  close_file(fd);
}

TEST(OpenForReading, FailsQuietlyGivingTheReason) {
  TempDir dir;
  struct Case {
    std::string path;
    int error;
  };
  // The empty path is refused before conversion, the missing ones by CreateFileW, the last by
  // to_wide: 0xFF never occurs in UTF-8.
  const Case cases[] = {
      {"", ENOENT},
      {dir.path("missing"), ENOENT},
      {dir.path("missing\\b.bin"), ENOENT},
      {dir.path("not utf-8 \xff"), EILSEQ},
  };
  for (const Case& c : cases) {
    // Starts at 0, so the -1 must come from open_for_reading.
    int fd = 0;
    EXPECT_EQ(open_for_reading(c.path, fd), c.error) << c.path;
    EXPECT_EQ(fd, -1) << c.path;
  }
}

}  // namespace
