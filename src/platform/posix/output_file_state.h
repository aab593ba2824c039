#ifndef ROMLINK_PLATFORM_POSIX_OUTPUT_FILE_STATE_H_
#define ROMLINK_PLATFORM_POSIX_OUTPUT_FILE_STATE_H_

#include <csignal>

#include <sys/stat.h>

// What a replacement must remember on POSIX systems.
struct OutputFileState {
  bool replaces_a_file = false;  // the final file exists already
  struct stat old_file {};       // as it was then: its mode and owner
  // While a temporary file exists, an interrupt, a termination or a hang-up
  // removes it before ending the process; these are the actions to put
  // back afterwards.
  bool catches_signals = false;
  struct sigaction previous_actions[3]{};
};

#endif  // ROMLINK_PLATFORM_POSIX_OUTPUT_FILE_STATE_H_
