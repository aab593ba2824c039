#include "run/build_driver.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "run/part_loader.h"

namespace {

// The whole-build fuzz target calls romlink_main again and again in one
// process. A standard output that fails costs its own run the progress
// lines, and the build goes on; the next run, with a working output, must
// show every one of its lines.
TEST(RomlinkMain, AFailedStandardOutputSilencesOnlyItsOwnRun) {
  TempDir dir;
  const std::string begin = dir.path("b");
  const std::string rom = dir.path("r");
  const std::string list = dir.path("c");
  const std::string output = dir.path("o");
  write_file(begin, "begin");
  write_file(rom, pattern_bytes(ROM_IMAGE_SIZE));
  write_file(list, "offset,offset,value\n0,0,7\n");
  const std::vector<std::string> arguments{"romlink", "--beg", begin, "--rom",
                                           rom,       "--csv", list,  output};
  const std::string progress =
      begin + ": 5 bytes.\n" + rom + ": 4096 bytes.\n" + output +
      ": byte 7 patched at offset 0.\n" + output + ": 4101 bytes.\n";

  for (const FailingOutput& failing : failing_outputs()) {
    SCOPED_TRACE(failing.name);
    {
      CapturedFd lost(1);
      ASSERT_TRUE(failing.put_on(1));
      EXPECT_EQ(romlink_main(arguments), 0);
    }
    EXPECT_EQ(read_file(output).size(), 5u + ROM_IMAGE_SIZE);
    std::remove(output.c_str());

    CapturedFd out(1);
    EXPECT_EQ(romlink_main(arguments), 0);
    EXPECT_EQ(out.finish(), progress);
  }
}

}  // namespace
