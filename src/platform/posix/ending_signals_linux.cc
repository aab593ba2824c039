// Linux ends a process by default on these signals too: the stack fault,
// the power failure, the asynchronous I/O signal, and every real-time one.

#include <initializer_list>

#include "platform/posix/ending_signals.h"

void add_system_ending_signals(sigset_t& signals) {
  for (int signal_number : {SIGSTKFLT, SIGPWR, SIGIO})
    ::sigaddset(&signals, signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
    ::sigaddset(&signals, signal_number);
}
