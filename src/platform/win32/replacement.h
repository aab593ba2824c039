#ifndef ROMLINK_PLATFORM_WIN32_REPLACEMENT_H_
#define ROMLINK_PLATFORM_WIN32_REPLACEMENT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/replacement.h"

// The plan for replacing `path`, or none where the output is to be
// written in place.
std::unique_ptr<Replacement> plan_replacement(const std::string& path);

// A number that differs from run to run and from moment to moment.
std::uint64_t fresh_seed();

#endif  // ROMLINK_PLATFORM_WIN32_REPLACEMENT_H_
