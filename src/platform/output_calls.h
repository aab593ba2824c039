#ifndef ROMLINK_PLATFORM_OUTPUT_CALLS_H_
#define ROMLINK_PLATFORM_OUTPUT_CALLS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/replacement.h"

// Every call the output's flow (output_file.h) makes of the system, in one
// place, so that a test can put a simulated file system under the flow
// and run several outputs' steps in any order it likes. The system's own
// calls are those of replacement.h, in_place.h and platform.h.
class OutputCalls {
 public:
  OutputCalls() = default;
  OutputCalls(const OutputCalls&) = delete;
  OutputCalls& operator=(const OutputCalls&) = delete;
  virtual ~OutputCalls() = default;

  virtual std::unique_ptr<Replacement> plan_replacement(
      const std::string& path) = 0;
  virtual std::uint64_t fresh_seed() = 0;
  virtual StepResult open_in_place(const std::string& path, int& fd) = 0;
  virtual int reserve_space(int fd, std::uint64_t size,
                            bool only_if_certain) = 0;
  virtual int finish_in_place(int fd, std::uint64_t size) = 0;
  virtual int close_file(int fd) = 0;
  virtual bool is_out_of_space(int error) = 0;
};

// The system's own.
OutputCalls& system_output_calls();

#endif  // ROMLINK_PLATFORM_OUTPUT_CALLS_H_
