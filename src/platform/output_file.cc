// Replacing the output, the same on every system: the choice between a
// new file and writing in place, the temporary file and its name, the
// fall-back, the finish and the clean-up. Each system brings its own steps
// (output_file_steps.h).

#include "platform/output_file.h"

#include <cerrno>
#include <cstdint>

#include "platform/keep_errno.h"
#include "platform/output_file_steps.h"
#include "platform/platform.h"
#include "platform/signal_cleanup.h"
#include "platform/unique_name.h"

namespace {

// Names that exist already are skipped; after this many in a row the
// directory is taken as one where no new file can be made.
constexpr int NAME_ATTEMPTS = 100;
// A final file that keeps changing under the rename is, after this many
// looks, written in place.
constexpr int PLACE_ATTEMPTS = 100;

// NAME.romlink-XXXXXX beside the final file: recognisably ours, and in
// the same directory, since only there can a rename replace the file.
ByteString temporary_name(const ByteString& final_path, std::uint64_t seed) {
  ByteString name = final_path;
  name += ".romlink-";
  append_unique_letters(name, seed);
  return name;
}

// Creates the temporary file, exclusively, so that runs writing the same
// output at once never share one, and a name another user has put a link
// or a file under in the meantime is never written through. The letters
// only make a clash unlikely.
bool create_beside_final_file(OutputFile& output) {
  const std::uint64_t seed = fresh_seed();
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    output.temporary_path = temporary_name(
        output.final_path, seed + static_cast<std::uint64_t>(attempt));
    EndingSignalsHeld held;
    output.fd = create_exclusively(output);
    if (output.fd >= 0) {
      remove_on_signal(output.temporary_path);
      return true;
    }
    if (errno != EEXIST) break;
  }
  output.temporary_path.clear();
  return false;
}

bool close_output(OutputFile& output) {
  const int fd = output.fd;
  output.fd = -1;
  return close_file(fd);
}

// Removes the temporary file. Its name is kept when it cannot be removed,
// so that the error can say which file is left.
bool remove_temporary_file(OutputFile& output) {
  EndingSignalsHeld held;
  forget_removal_on_signal();
  if (!remove_file(output.temporary_path)) return false;
  output.temporary_path.clear();
  return true;
}

// The finished image, copied from the temporary file (`image`, open for
// reading) into the output's own file, for when the system refuses the
// replacement after all.
bool write_in_place_from(int image, const OutputFile& output) {
  const std::int64_t size = regular_file_size(image);
  if (size < 0) {
    errno = EIO;
    return false;
  }
  const int fd = open_in_place(output.final_path);
  if (fd < 0) return false;
  if (!empty_file(fd) ||
      !copy_file_bytes(image, static_cast<std::uint64_t>(size), fd)) {
    close_keeping_errno(fd);
    return false;
  }
  return close_file(fd);
}

}  // namespace

bool OutputFile::open(const ByteString& path) {
  const int saved_errno = errno;
  discard();
  if (inspect_target(path, *this) && create_beside_final_file(*this)) {
    if (copy_old_metadata(*this)) {
      errno = saved_errno;
      return true;
    }
    // A temporary file that cannot be removed must not be left unsaid.
    if (!discard()) return false;
  }
  // Written in place, as the shell would write it.
  temporary_path.clear();
  final_path = path;
  fd = open_in_place(path);
  if (fd < 0) return false;
  errno = saved_errno;
  return true;
}

bool OutputFile::empty_in_place() const {
  return !in_place() || empty_file(fd);
}

OutputFile::Kept OutputFile::keep() {
  if (in_place()) return close_output(*this) ? Kept::whole : Kept::failed;
  // The bytes are not flushed to the disk first: like a linker, a copy or
  // an install, romlink leaves that to the system, which most file systems
  // do before a rename that replaces a file commits. A rerun makes the
  // output again.
  const bool mode_kept = copy_old_mode(*this);
  int image = duplicate_for_reading(*this);
  if (!close_output(*this)) {
    if (image >= 0) close_keeping_errno(image);
    return Kept::failed;
  }
  // Other runs replacing the same output at once each find the file they
  // looked at gone; each takes the file there now, so that one of the
  // images is left whole, as the last rename leaves it.
  for (int attempt = 0; mode_kept && attempt < PLACE_ATTEMPTS; ++attempt) {
    {
      EndingSignalsHeld held;
      if (put_in_place(*this)) {
        forget_removal_on_signal();
        temporary_path.clear();
        if (image >= 0) close_keeping_errno(image);
        return Kept::whole;
      }
    }
    if ((errno != EAGAIN && errno != EEXIST) || !look_again(*this, image))
      break;
  }
  // Refused for a reason the checks could not see beforehand: the image is
  // whole, so it goes into the output itself, as the shell would put it.
  if (image < 0) image = open_for_reading(temporary_path);
  if (image < 0) return Kept::failed;
  const bool written = write_in_place_from(image, *this);
  close_keeping_errno(image);
  if (!written) return Kept::failed;
  return remove_temporary_file(*this) ? Kept::whole : Kept::temporary_left;
}

bool OutputFile::discard() {
  const int saved_errno = errno;
  if (fd >= 0) close_output(*this);
  if (!temporary_path.empty() && !remove_temporary_file(*this)) return false;
  errno = saved_errno;
  return true;
}
