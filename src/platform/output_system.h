#ifndef ROMLINK_PLATFORM_OUTPUT_SYSTEM_H_
#define ROMLINK_PLATFORM_OUTPUT_SYSTEM_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/replacement.h"

// What the output's flow (output_file.h) asks of one system: a plan for
// replacing the output, and the steps of writing it in place. Each system
// has one (posix/, win32/, browser/), made by system_output(); a test puts
// the POSIX one over a simulated system. Every step ends in a StepResult.
class OutputSystem {
 public:
  OutputSystem() = default;
  OutputSystem(const OutputSystem&) = delete;
  OutputSystem& operator=(const OutputSystem&) = delete;
  virtual ~OutputSystem() = default;

  // The plan for replacing `path`, or none where the output is to be
  // written in place. The name is not empty and does not end in a slash.
  virtual std::unique_ptr<Replacement> plan_replacement(
      const std::string& path) = 0;

  // A number that differs from run to run and from moment to moment, to
  // make the new file's name unlikely to be taken.
  virtual std::uint64_t fresh_seed() = 0;

  // Opens `path` itself for writing, into `fd`, created where it does not
  // exist, but not emptied, at its start; then waits its turn among the
  // writers of the file in place, at most WAIT_FOR_TURN_MS (failed with
  // EBUSY after it). changed where the file opened is no longer the one at
  // `path`.
  virtual StepResult open_in_place(const std::string& path, int& fd) = 0;

  // Makes certain the file open as `fd` has room for `size` bytes from its
  // start without losing a byte of what it holds, or, where that cannot be
  // certain and `only_if_certain` is false, compares the free space with
  // what it needs. A refusal leaves the file as it was.
  virtual StepResult reserve_space(int fd, std::uint64_t size,
                                   bool only_if_certain) = 0;

  // Cuts the file written in place to `size` bytes and starts writing it
  // out.
  virtual StepResult finish_in_place(int fd, std::uint64_t size) = 0;

  // Closes `fd`; a file written to may report its failed write only here.
  virtual StepResult close_file(int fd) = 0;

  // Whether `error` says the file system ran out of space for the user.
  virtual bool is_out_of_space(int error) = 0;
};

// How long a writer in place waits for another to finish, in all.
constexpr int WAIT_FOR_TURN_MS = 30000;

// The system's own.
OutputSystem& system_output();

#endif  // ROMLINK_PLATFORM_OUTPUT_SYSTEM_H_
