// The browser's output is always written in place, into the download's
// pieces (system.js), which only ever grow from nothing to the image: there
// is no old file to keep, no space to run out of and nothing to cut.

#include "platform/in_place.h"
#include "platform/browser/system.h"

// Nothing else writes the download: there is no turn to wait for.
StepResult open_in_place(const std::string& path, int& fd) {
  const int error = take_descriptor(romlink_open_output(path.c_str()), fd);
  return {error == 0 ? Step::done : Step::failed, error};
}

int take_turn(int /*fd*/, int /*wait_ms*/) { return 0; }

int reserve_space(int /*fd*/, std::uint64_t /*size*/,
                  bool /*only_if_certain*/) {
  return 0;
}

int finish_in_place(int /*fd*/, std::uint64_t /*size*/) { return 0; }

bool is_out_of_space(int /*error*/) { return false; }
