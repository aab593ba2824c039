#ifndef ROMLINK_PLATFORM_REPLACEMENT_H_
#define ROMLINK_PLATFORM_REPLACEMENT_H_

#include <cstdint>
#include <memory>
#include <string>

// One system's steps for putting a new file in the place of the output
// (posix/, win32/; the browser's output is always a new download); their
// order, the naming, the retries and every fall-back are output_file.cc's.
// A plan is made only where the new file can end up exactly as the old one
// written in place, and where the system allows everything it does.
// Whatever it was made for is checked again at each step that depends on
// it: a file at the name that is not the one looked at is reported as
// `changed`, and the flow looks again instead of writing over it.

// How a step that depends on the file at the output's name ended.
enum class Step {
  done,      // it did what it says
  changed,   // the file at the name is not the one looked at: look again
  in_place,  // the file there may not be replaced by a new one, or the new
             // one cannot be made to match it: write the output in place
  failed,    // the system refused, for `error`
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
  // file's name followed by `suffix`, and notes it for removal should a
  // signal end the run. 0 with its descriptor in `fd` (open for reading and
  // writing), or the error: EEXIST where the name is taken.
  virtual int make_file(const std::string& suffix, int& fd) = 0;

  // The new file's path, as the user finds it.
  virtual std::string file_path() const = 0;

  // Gives the new, still empty file open as `fd` what it must keep of the
  // old one and what a write does not change, and reads it back.
  virtual Step match_old_file(int fd) = 0;

  // Gives the finished file open as `fd` the old file's mode and closes it:
  // failed for a write that the system reports only at the close, in_place
  // where the mode does not take.
  virtual StepResult finish_file(int fd) = 0;

  // Has the closed new file take the final file's name, where the file
  // there is still the one looked at (changed otherwise). Once done, the
  // process ends without a signal cutting it short.
  virtual StepResult place() = 0;

  // Looks at the final name once more, through the directory found at the
  // first look, and plans for what is there now: done where the new file
  // (open as `fd`, or -1 once finished, when it gets the mode too) has been
  // given what it must keep of that file, changed where it changed again
  // meanwhile, in_place where it may not be replaced (or is gone, for the
  // in-place open to create as the shell would).
  virtual Step look_again(int fd) = 0;

  // Removes the new file, closed, or, once placed, what its name holds
  // now. 0 or the error.
  virtual int remove_file() = 0;

  // Opens the final file itself for writing, into `fd`, not emptied,
  // created where it does not exist, as open_in_place (in_place.h) opens
  // the output's path, but where the replacement found it; and waits its
  // turn there. changed where the file opened is no longer at the name.
  virtual StepResult open_in_place(int& fd) = 0;
};

// The plan for replacing `path`, or none where the output is to be
// written in place. The name is not empty and does not end in a slash.
std::unique_ptr<Replacement> plan_replacement(const std::string& path);

// A number that differs from run to run and from moment to moment, to make
// the new file's name unlikely to be taken.
std::uint64_t fresh_seed();

#endif  // ROMLINK_PLATFORM_REPLACEMENT_H_
