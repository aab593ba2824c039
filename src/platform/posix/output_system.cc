/*
 * Hands the output steps to free functions that take the system calls as an argument; only a close
 * is turned into a step result here.
 */
#include "platform/posix/output_system.h"

#include <fcntl.h>

#include "platform/posix/in_place.h"
#include "platform/posix/replacement.h"

std::unique_ptr<Replacement> PosixOutputSystem::plan_replacement(
    const std::string& path) {
  // Without the leading `::`, the name would find this member, which hides the free function.
  return ::plan_replacement(calls_, cleanup_, path);
}

std::uint64_t PosixOutputSystem::fresh_seed() { return ::fresh_seed(calls_); }

StepResult PosixOutputSystem::open_in_place(const std::string& path, int& fd) {
  // AT_FDCWD resolves a relative path from the current directory; a planned replacement passes its
  // held directory instead.
  return open_in_place_at(calls_, AT_FDCWD, path, fd);
}

StepResult PosixOutputSystem::reserve_space(int fd, std::uint64_t size,
                                            bool only_if_certain) {
  return ::reserve_space(calls_, fd, size, only_if_certain);
}

StepResult PosixOutputSystem::finish_in_place(int fd, std::uint64_t size) {
  return ::finish_in_place(calls_, fd, size);
}

StepResult PosixOutputSystem::close_file(int fd) {
  const int error = calls_.close(fd);
  // The error is kept beside the step: EIO from the close gives {failed, EIO}, 0 gives {done, 0}.
  return {error == 0 ? Step::done : Step::failed, error};
}

bool PosixOutputSystem::is_out_of_space(int error) {
  return ::is_out_of_space(error);
}

OutputSystem& system_output() {
  // Built once, on the first call, even when threads race to it.
  static PosixOutputSystem output(system_calls(), process_signal_cleanup());
  return output;
}
