// Built on Linux, where the C library is the one whose words the table
// copies: every entry must be exactly what strerror says there.

#include "platform/browser/glibc_error_words.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(GlibcErrorWords, EveryEntryIsTheWordsOfThisCLibrary) {
  for (const ErrorWords& entry : GLIBC_ERROR_WORDS)
    EXPECT_EQ(std::string(entry.words), std::strerror(entry.error))
        << "error " << entry.error;
}

TEST(GlibcErrorWords, TheErrorsThatRomlinkReportsAreThere) {
  for (int error : {ENOENT, EACCES, EISDIR, EIO, ENOMEM, EFBIG, EINVAL, ERANGE,
                    ENODATA, ENOSPC, EBADF}) {
    bool found = false;
    for (const ErrorWords& entry : GLIBC_ERROR_WORDS)
      found = found || entry.error == error;
    EXPECT_TRUE(found) << std::strerror(error);
  }
}
