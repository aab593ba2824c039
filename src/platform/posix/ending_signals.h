#ifndef ROMLINK_PLATFORM_POSIX_ENDING_SIGNALS_H_
#define ROMLINK_PLATFORM_POSIX_ENDING_SIGNALS_H_

#include <csignal>

// Adds to `signals` those of this system's own signals, beyond POSIX's,
// whose default action ends the process.
void add_system_ending_signals(sigset_t& signals);

#endif  // ROMLINK_PLATFORM_POSIX_ENDING_SIGNALS_H_
