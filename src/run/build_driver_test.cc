#include "run/build_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "run/part_loader.h"

namespace {

// Ways for standard output to start failing under a build: each puts a
// descriptor whose writes fail on 1, and returns false when it cannot.
bool write_to_full_device() {
  const int full = ::open("/dev/full", O_WRONLY);
  return full >= 0 && ::dup2(full, 1) == 1 && ::close(full) == 0;
}

bool write_to_pipe_without_reader() {
  int ends[2];
  return ::pipe(ends) == 0 && ::close(ends[0]) == 0 &&
         ::dup2(ends[1], 1) == 1 && ::close(ends[1]) == 0;
}

// The whole-build fuzz target calls romlink_main again and again in one
// process. A standard output that fails costs its own run the progress
// lines, and the build goes on; the next run, with a working output, must
// show every one of its lines.
TEST(RomlinkMain, AFailedStandardOutputSilencesOnlyItsOwnRun) {
  struct Case {
    const char* name;
    bool (*make_output_fail)();
  };
  const Case cases[] = {
      {"a full device", write_to_full_device},
      {"a pipe whose reader has gone", write_to_pipe_without_reader},
  };
  TempDir dir;
  const std::string begin = dir.path("b");
  const std::string rom = dir.path("r");
  const std::string list = dir.path("c");
  const std::string output = dir.path("o");
  write_file(begin, "begin");
  write_file(rom, pattern_bytes(ROM_IMAGE_SIZE));
  write_file(list, "offset,offset,value\n0,0,7\n");
  const std::vector<ByteString> arguments{"romlink", "--beg", begin, "--rom",
                                          rom,       "--csv", list,  output};
  const std::string progress =
      begin + ": 5 bytes.\n" + rom + ": 4096 bytes.\n" + output +
      ": byte 7 patched at offset 0.\n" + output + ": 4101 bytes.\n";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      CapturedFd lost(1);
      ASSERT_TRUE(c.make_output_fail());
      EXPECT_EQ(romlink_main(arguments), 0);
    }
    EXPECT_EQ(read_file(output).size(), 5u + ROM_IMAGE_SIZE);
    ::unlink(output.c_str());

    CapturedFd out(1);
    EXPECT_EQ(romlink_main(arguments), 0);
    EXPECT_EQ(out.finish(), progress);
  }
}

}  // namespace
