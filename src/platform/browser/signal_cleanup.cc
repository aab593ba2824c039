// A page has no signals, and the output is never a file of its own that
// could be left behind: nothing to note or hold.

#include "platform/signal_cleanup.h"

void remove_on_signal(const ByteString& /*path*/) {}

void forget_removal_on_signal() {}

EndingSignalsHeld::EndingSignalsHeld() = default;

EndingSignalsHeld::~EndingSignalsHeld() = default;
