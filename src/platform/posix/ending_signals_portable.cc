// Systems that add signals of their own to POSIX's (SIGINFO, SIGEMT and
// the like) ignore them or differ on them; only POSIX's are caught here.

#include "platform/posix/ending_signals.h"

void add_system_ending_signals(sigset_t& /*signals*/) {}
