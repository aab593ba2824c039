#ifndef ROMLINK_PLATFORM_REPLACEMENT_H_
#define ROMLINK_PLATFORM_REPLACEMENT_H_

#include <cstdint>
#include <memory>

#include "byte_string.h"

// One system's way of putting a new file in the place of the output, so
// that the output's name holds the old file or the new one, whole, at
// every moment. Each system that can do it has one (posix/, win32/; the
// browser's output is always a new download); the flow around it is the
// same everywhere (output_file.cc).
//
// A plan is made only where the new file can end up exactly as the old
// one written in place, and where the system allows everything it does;
// the output is written in place otherwise.
class Replacement {
 public:
  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  virtual ~Replacement() = default;

  // The file the new one takes the place of, or the name of: the output's
  // path with its symbolic links followed.
  virtual const ByteString& final_path() const = 0;

  // Whether a file is there already, whose space a write in place reuses.
  virtual bool replaces_a_file() const = 0;

  // Makes the new file beside the final one, exclusively, under a name
  // that differs with `attempt`, and notes it for removal should a signal
  // end the run. 0 with its descriptor in `fd` (open for reading and
  // writing), or the error: EEXIST where the name is taken.
  virtual int make_file(int attempt, int& fd) = 0;

  // The new file's path, as the user finds it.
  virtual ByteString file_path() const = 0;

  // Gives the new, still empty file open as `fd` what it must keep of the
  // old one and what a write does not change, and reads it back. False
  // where it did not take; the output is then written in place.
  virtual bool match_old_file(int fd) = 0;

  // How finish ended.
  struct Finished {
    bool in_place = false;  // the system refused; write the output in place
    int error = 0;          // why closing the new file, or removing a file
                            // left beside it, failed
    bool temporary_left = false;  // the output is whole, but file_path()
                                  // could not be removed
  };

  // Gives the finished file its mode, closes `fd` and has the new file take
  // the final file's name, where nothing has changed there since it was
  // looked at; where something has (another run replaced the output, say),
  // it matches the file there now.
  virtual Finished finish(int fd) = 0;

  // Removes the new file, which is closed. 0 or the error.
  virtual int remove_file() = 0;

  // Opens the final file itself for writing, into `fd`, not emptied,
  // created where it does not exist, as open_in_place (in_place.h) opens
  // the output's path, but where the replacement found it. 0 or the error.
  virtual int open_in_place(int& fd) = 0;
};

// The plan for replacing `path`, or none where the output is to be
// written in place. The name is not empty and does not end in a slash.
std::unique_ptr<Replacement> plan_replacement(const ByteString& path);

#endif  // ROMLINK_PLATFORM_REPLACEMENT_H_
