#include "input_file.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

TEST(OpenInputFile, FailsQuietlyAndRecordsWhy) {
  TempDir dir;
  struct Case {
    std::string path;
    int error;
  };
  for (const Case& c : {Case{"", ENOENT}, Case{dir.path("missing"), ENOENT},
                        Case{dir.path("missing/x"), ENOENT}}) {
    errno = 0;
    EXPECT_TRUE(open_input_file(c.path).failed()) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
}

}  // namespace
