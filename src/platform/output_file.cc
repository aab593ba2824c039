// Replacing the output, the same on every system: the choice between a
// new file and writing in place, the fall-back to writing in place, the
// finish and the clean-up. Each system brings its own replacement
// (replacement.h) and in-place calls (in_place.h).

#include "platform/output_file.h"

#include <cerrno>

#include "platform/in_place.h"
#include "platform/platform.h"

namespace {

// Names that exist already are skipped; after this many in a row the
// directory is taken as one where no new file can be made.
constexpr int NAME_ATTEMPTS = 100;

OutputStatus write_again() { return {OutputStatus::Kind::write_again, 0, {}}; }

}  // namespace

OutputStatus OutputFile::open(const ByteString& path, std::uint64_t size) {
  discard();
  out_of_space_ = 0;
  path_ = path;
  final_path_ = path;
  size_ = size;
  // Nothing can take the place of an empty name or a directory's; the
  // in-place open says what is wrong with them.
  if (!path.empty() && !path.view().ends_with('/'))
    replacement_ = plan_replacement(path);
  if (replacement_ != nullptr) {
    // Created exclusively, so that runs writing the same output at once
    // never share a file, and a name another user has put a link or a file
    // under in the meantime is never written through.
    int error = EEXIST;
    for (int attempt = 0; attempt < NAME_ATTEMPTS && error == EEXIST; ++attempt)
      error = replacement_->make_file(attempt, fd_);
    // A directory too full for even an empty new file: the output is
    // written in place, where its room is certain.
    if (is_out_of_space(error) && replacement_->replaces_a_file())
      out_of_space_ = error;
    if (error == 0) {
      final_path_ = replacement_->final_path();
      if (replacement_->match_old_file(fd_)) return OutputStatus::success();
      // A new file that cannot be removed must not be left unsaid.
      OutputStatus removed = remove_new_file();
      if (!removed.ok()) return removed;
    }
    replacement_.reset();
    final_path_ = path;
  }
  return open_in_place_instead();
}

// Written in place for want of space, the output is written only where its
// room is certain, and otherwise fails for the want of space it met.
OutputStatus OutputFile::prepare_in_place() const {
  const int error = reserve_space(fd_, size_, out_of_space_ != 0);
  if (error == 0) return OutputStatus::success();
  return OutputStatus::failure(
      error == ENOSPC && out_of_space_ != 0 ? out_of_space_ : error);
}

// The shell's write frees the old file's blocks before it writes; a new
// file needs room for both. Where that room is lacking, the output is
// written in place, which needs only the old file's room and the rest.
// Where it cannot be opened in place either (a program that is running),
// the lack of room is what the run failed for.
OutputStatus OutputFile::write_in_place_instead(int error) {
  if (in_place() || !is_out_of_space(error) || !replacement_->replaces_a_file())
    return OutputStatus::failure(error);
  OutputStatus opened = reopen_in_place();
  if (opened.kind == OutputStatus::Kind::failed)
    return OutputStatus::failure(error);
  out_of_space_ = error;
  return opened;
}

OutputStatus OutputFile::keep() {
  const int file = fd_;
  fd_ = -1;
  if (in_place()) {
    const int cut = cut_to_length(file, size_);
    const int closed = close_file(file);
    if (cut != 0) return OutputStatus::failure(cut);
    return closed == 0 ? OutputStatus::success()
                       : OutputStatus::failure(closed);
  }
  // The bytes are not waited for on the disk: like a linker, a copy or an
  // install, romlink leaves that to the system, which most file systems
  // see to before a rename that replaces a file commits. A rerun makes the
  // output again.
  const Replacement::Finished finished = replacement_->finish(file);
  if (finished.temporary_left)
    return {OutputStatus::Kind::temporary_left, finished.error,
            replacement_->file_path()};
  if (!finished.in_place) {
    if (finished.error == 0) {
      replacement_.reset();
      return OutputStatus::success();
    }
    return write_in_place_instead(finished.error);
  }
  // Refused for a reason the checks could not see beforehand: the image
  // goes into the output itself, as the shell would put it, once the new
  // file's space is free again.
  return reopen_in_place();
}

OutputStatus OutputFile::discard() {
  if (in_place()) {
    if (fd_ >= 0) close_file(fd_);
    fd_ = -1;
    return OutputStatus::success();
  }
  OutputStatus removed = remove_new_file();
  if (removed.ok()) replacement_.reset();
  return removed;
}

ByteString OutputFile::temporary_path() const {
  return in_place() ? ByteString() : replacement_->file_path();
}

OutputStatus OutputFile::open_in_place_instead() {
  const int error = open_in_place(path_, fd_);
  return error == 0 ? OutputStatus::success() : OutputStatus::failure(error);
}

// The new file goes first, and with it its space; then the output is
// opened where the replacement found it (through the directory it holds),
// for the image to be written again.
OutputStatus OutputFile::reopen_in_place() {
  OutputStatus removed = remove_new_file();
  if (!removed.ok()) return removed;
  const int error = replacement_->open_in_place(fd_);
  replacement_.reset();
  return error == 0 ? write_again() : OutputStatus::failure(error);
}

// Its name is kept when it cannot be removed, so that the error can say
// which file is left.
OutputStatus OutputFile::remove_new_file() {
  if (fd_ >= 0) close_file(fd_);
  fd_ = -1;
  const int error = replacement_->remove_file();
  if (error != 0)
    return {OutputStatus::Kind::temporary_left, error,
            replacement_->file_path()};
  return OutputStatus::success();
}
