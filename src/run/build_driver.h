#ifndef ROMLINK_RUN_BUILD_DRIVER_H_
#define ROMLINK_RUN_BUILD_DRIVER_H_

#include <string>
#include <vector>

// One whole run of romlink on the process's argument list, each argument
// as the bytes given (UTF-8 on Windows), the program's own path first.
// main (main.cc) calls it, and so does the whole-build fuzz target,
// in-process. Returns the exit status, with standard output flushed: 0
// after a build or the usage text, 1 after a reported failure.
int romlink_main(const std::vector<std::string>& arguments);

#endif  // ROMLINK_RUN_BUILD_DRIVER_H_
