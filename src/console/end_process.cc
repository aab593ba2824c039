/*
 * Writes out the buffered standard output, which std::exit alone would lose.
 */
#include <cstdlib>

#include "console/console.h"

void end_process(int status) {
  flush_standard_output();
  std::exit(status);
}
