#ifndef ROMLINK_PLATFORM_POSIX_SIGNAL_CLEANUP_H_
#define ROMLINK_PLATFORM_POSIX_SIGNAL_CLEANUP_H_

// A signal that ends the process in the ordinary way must not leave a
// temporary file behind. These note the one file to remove first; the
// process then ends as the signal would have ended it. A signal that was
// ignored stays ignored. Process-wide, as signals are: one file at a time.

// From now until forget_removal_on_signal, the file `name` (which must
// outlive the note) in the directory open as `directory` is removed when
// such a signal arrives (noted while they are held: EndingSignalsHeld): through
// the directory itself, so that the file goes wherever the directory has been
// moved meanwhile.
void remove_on_signal(int directory, const char* name);
void forget_removal_on_signal();

// Holds those signals back while it lives, so that a file and the note to
// remove it come and go together: a signal never finds the one without
// the other.
struct EndingSignalsHeld {
  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

  // Keeps them held until the process ends: once the new file has the
  // output's name, the run is done, and a signal that came meanwhile must
  // not end it with a status that says it failed.
  static void until_exit();
};

#endif  // ROMLINK_PLATFORM_POSIX_SIGNAL_CLEANUP_H_
