// Long patch lists: time linear in the length of the list and memory that
// does not grow with it. Both are compared with a shorter list in the same
// run, never with a fixed time, since these machines are shared.

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "run_romlink.h"

namespace {

void write_patch_list(const std::string& path, unsigned rows) {
  std::ofstream out(path, std::ios::binary);
  out << "offset,offset,value\n";
  for (unsigned i = 0; i < rows; ++i) {
    unsigned offset = (i * 7) % 4096;
    out << offset << ",0x" << std::hex << offset << std::dec << "," << i % 256
        << "\n";
  }
}

// The cheapest of a few runs, which is the least disturbed by other work.
Outcome cheapest_run(const Workspace& ws, const std::string& list) {
  Outcome best;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Invocation run = ws.run({"--beg", "b", "--rom", "r", "--csv", list, "o"});
    run.out = Sink::dev_null;
    Outcome outcome = run_romlink(run);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    if (attempt == 0 || outcome.cpu_seconds < best.cpu_seconds) best = outcome;
  }
  return best;
}

TEST(LongPatchList, ScalesLinearlyInTimeAndNotAtAllInMemory) {
  NATIVE_ONLY();
  Workspace ws;
  write_patch_list(ws.path("short.csv"), 100000);
  write_patch_list(ws.path("long.csv"), 1000000);
  Outcome short_run = cheapest_run(ws, "short.csv");
  Outcome long_run = cheapest_run(ws, "long.csv");
  // Ten times the rows: linear work takes about ten times as long, and
  // anything quadratic a hundred times. The margin absorbs noise.
  double ratio = long_run.cpu_seconds / std::max(short_run.cpu_seconds, 0.01);
  EXPECT_LT(ratio, 25.0) << short_run.cpu_seconds << " s, then "
                         << long_run.cpu_seconds << " s";
  // 13 MB more of list must not mean more memory held.
  EXPECT_LT(long_run.max_rss_kb - short_run.max_rss_kb, 2048)
      << short_run.max_rss_kb << " KB, then " << long_run.max_rss_kb << " KB";
}

}  // namespace
