#ifndef ROMLINK_TESTS_AS_A_RUN_H_
#define ROMLINK_TESTS_AS_A_RUN_H_

#include <cstdlib>

#include "console/console.h"

// Calls `step` as a run of romlink would, then ends the process as the run
// would end: with the status of a failure it reported, or with 0. For
// death tests of a single step.
template <typename Step>
[[noreturn]] void end_as_a_run(Step step) {
  int status = 0;
  try {
    step();
  } catch (const RunEnded& ended) {
    status = ended.status;
  }
  flush_standard_output();
  std::exit(status);
}

#endif  // ROMLINK_TESTS_AS_A_RUN_H_
