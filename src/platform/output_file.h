#ifndef ROMLINK_PLATFORM_OUTPUT_FILE_H_
#define ROMLINK_PLATFORM_OUTPUT_FILE_H_

#include <memory>

#include "byte_string.h"

// What one system needs to finish or undo a replacement, defined with that
// system's steps (posix/ or win32/), so that none of its headers reaches
// the code above.
struct OutputFileState;
struct OutputFileStateDeleter {
  void operator()(OutputFileState* state) const;
};

// Where the image goes. The rule: an existing output ends up exactly as
// writing the image into it in place would leave it (the same owner,
// group, mode, access control list and extended attributes, with what a
// write takes away taken away), except that at every moment its name
// holds the old file or the new one, whole. So the image is written into
// a new file beside the output, which is given what it must keep of the
// old file and then takes its name; a failed or killed run leaves the old
// file, and a running executable can be rebuilt.
//
// Where a new file could not be made to match, or the system would refuse
// or change the replacement, the output is written in place instead, as
// the shell would write it: a file with other hard links, anything that
// is not a regular file, a name reached through a process's descriptors,
// a file whose owner, group, access list or attributes cannot be given to
// a new file, a file that the directory's rules let us write but not
// replace, and a directory where no new file can be made.
struct OutputFile {
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { discard(); }

  // Opens where the image for `path` is written. A file written in place
  // is opened but not yet emptied: empty_in_place does that, once what is
  // still needed of its bytes has been read. On failure returns false
  // with errno describing why `path` itself cannot be opened for writing,
  // exactly as an in-place open would say.
  bool open(const ByteString& path);

  // Whether the image goes straight into the output; a failed write then
  // leaves it cut short.
  bool in_place() const { return temporary_path.empty(); }

  // Empties an output opened in place; nothing for a replacement.
  bool empty_in_place() const;

  // How keep ended.
  enum class Kept {
    whole,           // the output holds the image
    failed,          // it does not; errno says why
    temporary_left,  // it does, but temporary_path could not be removed
  };

  // Completes the output: a replacement takes the output's name. When the
  // system refuses that after all, the finished image is written in place
  // from the temporary file.
  Kept keep();

  // Closes the file and removes the temporary file, keeping errno. False
  // when the temporary file could not be removed: temporary_path still
  // names it, and errno says why.
  bool discard();

  int fd = -1;
  // The new file being written; empty when the output is written in place.
  ByteString temporary_path;
  // The file the image is for: the output path with its symbolic links
  // followed, so that a link stays a link.
  ByteString final_path;
  std::unique_ptr<OutputFileState, OutputFileStateDeleter> state;
};

#endif  // ROMLINK_PLATFORM_OUTPUT_FILE_H_
