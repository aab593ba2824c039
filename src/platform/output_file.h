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

// Where the image goes. An output path that names a regular file, or
// nothing yet, is never written in place: the image goes into a new file
// beside it, which replaces it only once it is whole. A failed or killed
// run then leaves the old file (or none), never a cut-off executable that
// still starts, and a running executable can be rebuilt.
//
// Where replacing would change what the path is, the output is emptied and
// written in place instead: a file with other hard links (each name must
// see the new image), anything that is no regular file (a device, a pipe,
// a terminal, a descriptor of ours such as /dev/stdout), a file we may not
// write, a link or file of another user in a sticky directory that others
// may write (which the system would not let us follow or open), and a
// directory where no new file can be made.
struct OutputFile {
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Closes the file and removes an unfinished temporary file.
  ~OutputFile();

  int fd = -1;
  // The new file being written, removed on every failure; empty when the
  // output is written in place.
  ByteString temporary_path;
  // The file the temporary file replaces: the output path with its
  // symbolic links followed, so that a link stays a link.
  ByteString final_path;
  std::unique_ptr<OutputFileState, OutputFileStateDeleter> state;
};

// Opens where the image for `path` is written. On failure returns false
// with errno describing why `path` itself cannot be opened for writing,
// exactly as an in-place open would say.
bool open_output_file(const ByteString& path, OutputFile& output);

// Completes the file: gives a replacement the old file's mode (and owner,
// when we may), closes it and renames it over the final path. On failure
// returns false with the reason in errno, the temporary file removed and the
// old file exactly as before.
bool finish_output_file(OutputFile& output);

// Closes the file and removes the temporary file, after a failed write;
// errno is kept.
void discard_output_file(OutputFile& output);

#endif  // ROMLINK_PLATFORM_OUTPUT_FILE_H_
