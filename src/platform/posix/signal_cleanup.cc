// The POSIX side of signal_cleanup.h: a handler, on every signal whose
// default action ends the process, that removes the noted file and then
// lets the signal end the process as it would have.

#include <atomic>
#include <csignal>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/signal_cleanup.h"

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

// A handler can reach nothing but globals, and may only read a lock-free
// atomic. The directory is set before the name and read after it.
std::atomic<int> directory_of_file{AT_FDCWD};
std::atomic<const char*> file_to_remove{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// Installed once, at the first note, and then left in place: a handler that
// finds no file to remove ends the process just as the default action
// would, so forgetting a file is one store, and the moment the new file
// takes the output's name needs no system call besides the rename.
bool handlers_installed = false;

// The mask to put back when the outermost EndingSignalsHeld goes, unless
// the signals are held until the process ends.
sigset_t mask_before_holding;
int holding_depth = 0;
bool held_until_exit = false;

extern "C" void remove_file_and_end(int signal_number) {
  const char* name = file_to_remove.exchange(nullptr);
  if (name != nullptr) ::unlinkat(directory_of_file.load(), name, 0);
  // SA_RESETHAND has put back the default action; raised again, the signal
  // waits until this handler returns, then ends the process.
  ::raise(signal_number);
}

bool has_default_action(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

// Only signals that had their default action keep the handler, so one
// that is ignored (nohup, or romlink's own SIGPIPE) stays ignored. The
// signals are held back meanwhile, so none arrives while the handler is
// briefly in the place of an ignored one: one call a signal, and a second
// only for those that were not at their default.
void install_handlers() {
  handlers_installed = true;
  const sigset_t signals = ending_signals();
  struct sigaction remove_and_end {};
  remove_and_end.sa_handler = remove_file_and_end;
  remove_and_end.sa_flags = static_cast<int>(SA_RESETHAND);
  remove_and_end.sa_mask = signals;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (::sigismember(&signals, signal_number) != 1) continue;
    struct sigaction previous {};
    if (::sigaction(signal_number, &remove_and_end, &previous) == 0 &&
        !has_default_action(previous))
      ::sigaction(signal_number, &previous, nullptr);
  }
}

}  // namespace

void remove_on_signal(int directory, const char* name) {
  directory_of_file = directory;
  file_to_remove = name;
  if (!handlers_installed) install_handlers();
}

void forget_removal_on_signal() { file_to_remove = nullptr; }

EndingSignalsHeld::EndingSignalsHeld() {
  if (holding_depth++ > 0 || held_until_exit) return;
  const sigset_t signals = ending_signals();
  ::sigprocmask(SIG_BLOCK, &signals, &mask_before_holding);
}

EndingSignalsHeld::~EndingSignalsHeld() {
  if (--holding_depth > 0 || held_until_exit) return;
  ::sigprocmask(SIG_SETMASK, &mask_before_holding, nullptr);
}

void EndingSignalsHeld::until_exit() { held_until_exit = true; }
