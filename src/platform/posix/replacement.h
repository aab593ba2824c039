#ifndef ROMLINK_PLATFORM_POSIX_REPLACEMENT_H_
#define ROMLINK_PLATFORM_POSIX_REPLACEMENT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/posix/signal_cleanup.h"
#include "platform/posix/system_calls.h"
#include "platform/replacement.h"

// Follows the symbolic links of `path`, each only where the system would
// follow it for us, to the file it names, and plans a new file to take
// that file's place (replace_rules.h), or the place of nothing yet; none
// where the output is to be written in place, where the open reports any
// problem with the path itself.
std::unique_ptr<Replacement> plan_replacement(SystemCalls& calls,
                                              SignalCleanup& cleanup,
                                              const std::string& path);

// A number that differs from run to run and from moment to moment.
std::uint64_t fresh_seed(SystemCalls& calls);

#endif  // ROMLINK_PLATFORM_POSIX_REPLACEMENT_H_
