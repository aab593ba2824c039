// The POSIX side of signal_cleanup.h: a handler, on every signal whose
// default action ends the process, that removes the noted file and then
// lets the signal end the process as it would have.

#include "platform/posix/signal_cleanup.h"

#include <csignal>
#include <initializer_list>

namespace {

// The signals POSIX has end a process by default, besides SIGKILL, which
// cannot be caught.
constexpr int POSIX_ENDING_SIGNALS[] = {
    SIGABRT, SIGALRM, SIGBUS,    SIGFPE,  SIGHUP, SIGILL,  SIGINT,
    SIGPIPE, SIGPROF, SIGQUIT,   SIGSEGV, SIGSYS, SIGTERM, SIGTRAP,
    SIGUSR1, SIGUSR2, SIGVTALRM, SIGXCPU, SIGXFSZ};

// Linux ends a process by default on these too: the stack fault, the
// power failure, the asynchronous I/O signal, and every real-time one.
// Systems that add other signals of their own (SIGINFO, SIGEMT and the
// like) ignore them or differ on them; only POSIX's are caught there.
void add_system_ending_signals(sigset_t& signals) {
#if ROMLINK_HAVE_LINUX_SIGNALS
  for (int signal_number : {SIGSTKFLT, SIGPWR, SIGIO})
    ::sigaddset(&signals, signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
    ::sigaddset(&signals, signal_number);
#else
  static_cast<void>(signals);
#endif
}

sigset_t ending_signals() {
  sigset_t signals;
  ::sigemptyset(&signals);
  for (int signal_number : POSIX_ENDING_SIGNALS)
    ::sigaddset(&signals, signal_number);
  add_system_ending_signals(signals);
  return signals;
}

extern "C" void remove_file_and_end(int signal_number) {
  process_signal_cleanup().end_by_signal(signal_number);
}

bool has_default_action(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

}  // namespace

SignalCleanup& process_signal_cleanup() {
  static SignalCleanup cleanup(system_calls());
  return cleanup;
}

void SignalCleanup::end_by_signal(int signal_number) {
  const char* name = file_.exchange(nullptr);
  if (name != nullptr) calls_.unlink_at(directory_.load(), name);
  // SA_RESETHAND has put back the default action; raised again, the signal
  // waits until this handler returns, then ends the process.
  calls_.raise(signal_number);
}

// Only signals that had their default action keep the handler, so one
// that is ignored (nohup, or romlink's own SIGPIPE) stays ignored. The
// signals are held back meanwhile, so none arrives while the handler is
// briefly in the place of an ignored one: one call a signal, and a second
// only for those that were not at their default.
void SignalCleanup::install_handlers() {
  handlers_installed_ = true;
  const sigset_t signals = ending_signals();
  struct sigaction remove_and_end {};
  remove_and_end.sa_handler = remove_file_and_end;
  remove_and_end.sa_flags = static_cast<int>(SA_RESETHAND);
  remove_and_end.sa_mask = signals;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (::sigismember(&signals, signal_number) != 1) continue;
    struct sigaction previous {};
    if (calls_.signal_action(signal_number, &remove_and_end, &previous) == 0 &&
        !has_default_action(previous))
      calls_.signal_action(signal_number, &previous, nullptr);
  }
}

void SignalCleanup::remove_on_signal(int directory, const char* name) {
  directory_ = directory;
  file_ = name;
  if (!handlers_installed_) install_handlers();
}

void SignalCleanup::forget_removal() { file_ = nullptr; }

EndingSignalsHeld::EndingSignalsHeld(SignalCleanup& held) : cleanup(held) {
  if (cleanup.holding_depth_++ > 0 || cleanup.held_until_exit_) return;
  cleanup.calls_.block_signals(ending_signals(), cleanup.mask_before_holding_);
}

EndingSignalsHeld::~EndingSignalsHeld() {
  if (--cleanup.holding_depth_ > 0 || cleanup.held_until_exit_) return;
  cleanup.calls_.set_signal_mask(cleanup.mask_before_holding_);
}

void EndingSignalsHeld::until_exit() { cleanup.held_until_exit_ = true; }
