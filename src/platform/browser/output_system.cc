// The browser's output is always a new download, written in place into the
// download's pieces (system.js), which only ever grow from nothing to the
// image: there is no old file to replace or keep, no turn to wait for, no
// space to run out of and nothing to cut.

#include "platform/output_system.h"
#include "platform/browser/system.h"
#include "platform/platform.h"

namespace {

class BrowserOutputSystem final : public OutputSystem {
 public:
  std::unique_ptr<Replacement> plan_replacement(
      const std::string& /*path*/) override {
    return nullptr;
  }
  std::uint64_t fresh_seed() override { return 0; }
  StepResult open_in_place(const std::string& path, int& fd) override {
    const int error = take_descriptor(romlink_open_output(path.c_str()), fd);
    return {error == 0 ? Step::done : Step::failed, error};
  }
  StepResult reserve_space(int /*fd*/, std::uint64_t /*size*/,
                           bool /*only_if_certain*/) override {
    return {};
  }
  StepResult finish_in_place(int /*fd*/, std::uint64_t /*size*/) override {
    return {};
  }
  StepResult close_file(int fd) override {
    const int error = ::close_file(fd);
    return {error == 0 ? Step::done : Step::failed, error};
  }
  bool is_out_of_space(int /*error*/) override { return false; }
};

}  // namespace

OutputSystem& system_output() {
  static BrowserOutputSystem output;
  return output;
}
