#ifndef ROMLINK_PLATFORM_OUTPUT_FILE_H_
#define ROMLINK_PLATFORM_OUTPUT_FILE_H_

#include <cstdint>
#include <memory>

#include "byte_string.h"
#include "platform/replacement.h"

// How a step on the output ended. Every step of OutputFile reports this
// way and no other.
struct OutputStatus {
  enum class Kind {
    done,            // the step did what it says
    failed,          // it did not; `error` says why
    temporary_left,  // a new file could not be removed: `temporary_file`
    write_again,     // the output is now open in place, empty of the image:
                     // write the whole image again
  };

  static OutputStatus success() { return {}; }
  static OutputStatus failure(int error) { return {Kind::failed, error, {}}; }

  bool ok() const { return kind == Kind::done; }

  Kind kind = Kind::done;
  int error = 0;
  ByteString temporary_file;
};

// Where the image goes. The rule: an existing output ends up exactly as
// writing the image into it in place would leave it (the same owner,
// group, mode, access control list, extended attributes and inode flags,
// with what a write takes away taken away), except that at every moment
// its name holds the old file or the new one, whole. So, where the
// system can (replacement.h), the image is written into a new file beside
// the output, which is given what it must keep of the old file and then
// takes its name; a failed or killed run leaves the old file, and a
// running executable can be rebuilt.
//
// Everywhere else the output is written in place, as the shell would
// write it, with one difference: the old bytes are overwritten only once
// the image's space is certain, and the file is cut to the image's length
// at the end, so that a disk too full for the image leaves the old output
// whole. A replacement that runs out of space, or that the system refuses
// at the end, is written in place the same way, where that fits.
//
// The steps are open, then the image written to fd() (from its start,
// after prepare_in_place where in_place()), then keep or discard; a
// status of write_again means writing the image again into fd(), which is
// now the output's own file.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { discard(); }

  // Opens where the `size`-byte image for `path` is written. A failure
  // says why `path` itself cannot be opened for writing, exactly as an
  // in-place open would say, or names a temporary file left behind.
  OutputStatus open(const ByteString& path, std::uint64_t size);

  // Whether the image goes straight into the output.
  bool in_place() const { return replacement_ == nullptr; }

  // Where the image is written, from the start.
  int fd() const { return fd_; }

  // For an output written in place: makes certain the image has room in
  // it before any of its old bytes is overwritten, or, where the system
  // cannot, compares the free space with it (not after running out of
  // space, when only certainty will do). A failure leaves the old output
  // whole.
  OutputStatus prepare_in_place() const;

  // After writing into a new file failed with `error`: where that is the
  // file system running out of space and the output exists, the new file
  // goes, which gives its space back, and the output is opened in place
  // (status write_again), where its own space serves. Otherwise fails with
  // `error`.
  OutputStatus write_in_place_instead(int error);

  // Completes the output: a new file takes the output's name; one written
  // in place is cut to the image's length. Where the system refuses the
  // new file after all, the output is opened in place (write_again).
  OutputStatus keep();

  // Closes the file and removes a new file.
  OutputStatus discard();

  // The file the image is for: the output path with its symbolic links
  // followed, so that a link stays a link.
  const ByteString& final_path() const { return final_path_; }
  // The new file being written; empty when the output is written in place.
  ByteString temporary_path() const;

 private:
  OutputStatus open_in_place_instead();
  OutputStatus reopen_in_place();
  OutputStatus remove_new_file();

  int fd_ = -1;
  std::uint64_t size_ = 0;
  // What a new file ran into, where the output is written in place for it.
  int out_of_space_ = 0;
  ByteString path_;
  ByteString final_path_;
  std::unique_ptr<Replacement> replacement_;
};

#endif  // ROMLINK_PLATFORM_OUTPUT_FILE_H_
