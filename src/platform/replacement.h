#ifndef ROMLINK_PLATFORM_REPLACEMENT_H_
#define ROMLINK_PLATFORM_REPLACEMENT_H_

#include <string>

// One system's steps for putting a new file in the place of the output
// (posix/, win32/; the browser's output is always a new download); their
// order, the naming, the retries and every fall-back are output_file.cc's.
// A plan is made only where the new file can end up exactly as the old one
// written in place, and where the system allows everything it does.
// Whatever it was made for is checked again at each step that depends on
// it: a file at the name that is not the one looked at is reported as
// `changed`, and the flow looks again instead of writing over it.

// How a step of the output's ended.
enum class Step {
  done,         // it did what it says
  changed,      // the file at the name is not the one looked at: look again
  in_place,     // the file there may not be replaced by a new one, or the new
                // one cannot be made to match it: write the output in place
  failed,       // the system refused, for `error`
  left_behind,  // done, but a file of romlink's stays beside the output,
                // which the step's error says could not be removed
};

struct StepResult {
  Step step = Step::done;
  int error = 0;
};

class Replacement {
 public:
  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  virtual ~Replacement() = default;

  // The final file is the one the new one takes the place of, or the name
  // of: the output's path with its symbolic links followed. Whether a file
  // is there already, whose space a write in place reuses.
  virtual bool replaces_a_file() const = 0;

  // Makes the new file beside the final one, exclusively, under the final
  // file's name followed by `suffix`, open for reading and writing, and
  // notes it for removal should a signal end the run. failed with EEXIST
  // where the name is taken.
  virtual StepResult make_file(const std::string& suffix) = 0;

  // The new file's descriptor, from make_file until finish_file.
  virtual int file() const = 0;

  // The new file's path, as the user finds it.
  virtual std::string file_path() const = 0;

  // Gives the new, still empty file what it must keep of the old one and
  // what a write does not change, and reads it back: done, changed, or
  // in_place.
  virtual StepResult match_old_file() = 0;

  // Gives the finished file the old file's mode and closes it: failed for
  // a write that the system reports only at the close, in_place where the
  // mode does not take.
  virtual StepResult finish_file() = 0;

  // Has the finished new file take the final file's name, where the file
  // there is still the one looked at (changed otherwise), and removes what
  // that leaves of the old file. Once done, the process ends without a
  // signal cutting it short; left_behind where the image is in place but
  // what is left of the old file could not be removed (file_path() names
  // it); failed where the name was refused for the error.
  virtual StepResult place() = 0;

  // Looks at the final name once more, through the directory found at the
  // first look, and plans for what is there now: done where the new file
  // (finished or not) has been given what it must keep of that file,
  // changed where it changed again meanwhile, in_place where it may not be
  // replaced (or is gone, for the in-place open to create as the shell
  // would).
  virtual StepResult look_again() = 0;

  // Closes and removes the new file: done, or failed with the error.
  virtual StepResult remove_file() = 0;

  // Opens the final file itself for writing, into `fd`, not emptied,
  // created where it does not exist, as the system's open_in_place opens
  // the output's path, but where the replacement found it; and waits its
  // turn there. changed where the file opened is no longer at the name.
  virtual StepResult open_in_place(int& fd) = 0;
};

#endif  // ROMLINK_PLATFORM_REPLACEMENT_H_
