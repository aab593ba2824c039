// The browser's output becomes a download, a new file every time, so there
// is never an old file to replace.

#include <memory>

#include "platform/replacement.h"

std::unique_ptr<Replacement> plan_replacement(const std::string& /*path*/) {
  return nullptr;
}

std::uint64_t fresh_seed() { return 0; }
