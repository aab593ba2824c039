#ifndef ROMLINK_PLATFORM_POSIX_OUTPUT_SYSTEM_H_
#define ROMLINK_PLATFORM_POSIX_OUTPUT_SYSTEM_H_

#include "platform/output_system.h"
#include "platform/posix/signal_cleanup.h"
#include "platform/posix/system_calls.h"

// The POSIX output steps (replacement.cc, in_place.cc) over one process's
// system calls and signal clean-up: the system's own in system_output(),
// a simulated one in the tests.
class PosixOutputSystem final : public OutputSystem {
 public:
  PosixOutputSystem(SystemCalls& calls, SignalCleanup& cleanup)
      : calls_(calls), cleanup_(cleanup) {}

  std::unique_ptr<Replacement> plan_replacement(
      const std::string& path) override;
  std::uint64_t fresh_seed() override;
  StepResult open_in_place(const std::string& path, int& fd) override;
  StepResult reserve_space(int fd, std::uint64_t size,
                           bool only_if_certain) override;
  StepResult finish_in_place(int fd, std::uint64_t size) override;
  StepResult close_file(int fd) override;
  bool is_out_of_space(int error) override;

 private:
  SystemCalls& calls_;
  SignalCleanup& cleanup_;
};

#endif  // ROMLINK_PLATFORM_POSIX_OUTPUT_SYSTEM_H_
