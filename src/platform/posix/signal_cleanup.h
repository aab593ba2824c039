#ifndef ROMLINK_PLATFORM_POSIX_SIGNAL_CLEANUP_H_
#define ROMLINK_PLATFORM_POSIX_SIGNAL_CLEANUP_H_

#include <atomic>
#include <csignal>

#include <fcntl.h>

#include "platform/posix/system_calls.h"

// A signal that ends the process in the ordinary way must not leave a
// temporary file behind. This notes the one file to remove first; the
// process then ends as the signal would have ended it. A signal that was
// ignored stays ignored. One a process, as signals are: the process's own
// is process_signal_cleanup(); a test makes one for each process it
// simulates.
class SignalCleanup {
 public:
  explicit SignalCleanup(SystemCalls& calls) : calls_(calls) {}
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;

  // From now until forget_removal, the file `name` (which must outlive the
  // note) in the directory open as `directory` is removed when such a
  // signal arrives (noted while they are held: EndingSignalsHeld): through
  // the directory itself, so that the file goes wherever the directory has
  // been moved meanwhile.
  void remove_on_signal(int directory, const char* name);
  void forget_removal();

  // What the handler does: removes the noted file, if any, and raises the
  // signal again, which its default action, put back by then, carries out.
  void end_by_signal(int signal_number);

 private:
  friend struct EndingSignalsHeld;
  void install_handlers();

  SystemCalls& calls_;
  // A handler can reach nothing but what it is given, and may only read a
  // lock-free atomic. The directory is set before the name and read after.
  std::atomic<int> directory_{AT_FDCWD};
  std::atomic<const char*> file_{nullptr};
  // Installed once, at the first note, and then left in place: a handler
  // that finds no file to remove ends the process just as the default
  // action would, so forgetting a file is one store, and the moment the
  // new file takes the output's name needs no system call besides the
  // rename.
  bool handlers_installed_ = false;
  // The mask to put back when the outermost EndingSignalsHeld goes, unless
  // the signals are held until the process ends.
  sigset_t mask_before_holding_{};
  int holding_depth_ = 0;
  bool held_until_exit_ = false;
};

SignalCleanup& process_signal_cleanup();

// Holds those signals back while it lives, so that a file and the note to
// remove it come and go together: a signal never finds the one without
// the other.
struct EndingSignalsHeld {
  explicit EndingSignalsHeld(SignalCleanup& held);
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

  // Keeps them held until the process ends: once the new file has the
  // output's name, the run is done, and a signal that came meanwhile must
  // not end it with a status that says it failed.
  void until_exit();

  SignalCleanup& cleanup;
};

#endif  // ROMLINK_PLATFORM_POSIX_SIGNAL_CLEANUP_H_
