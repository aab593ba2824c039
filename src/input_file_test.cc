/*
 * Checks that opening an empty or absent name gives a failed file that carries ENOENT.
 */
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
  // In the third path the parent directory is absent, not just the file.
  for (const Case& c : {Case{"", ENOENT}, Case{dir.path("missing"), ENOENT},
                        Case{dir.path("missing/x"), ENOENT}}) {
    const InputFile file = open_input_file(c.path);
    EXPECT_TRUE(file.failed()) << c.path;
    EXPECT_EQ(file.error, c.error) << c.path;
  }
}

}  // namespace
