// The output's flow (output_file.h), the same on every system, over each
// system's steps (replacement.h) and in-place calls (in_place.h).

#include "platform/output_file.h"

#include <cerrno>
#include <utility>

#include "platform/in_place.h"
#include "platform/platform.h"
#include "platform/unique_name.h"

namespace {

// Names that exist already are skipped; after this many in a row the
// directory is taken as one where no new file can be made.
constexpr int NAME_ATTEMPTS = 100;
// Looks at a name that keeps changing under every step (many runs at
// once, or a file rewritten without end): past this many, the run gives
// up with EAGAIN rather than write over a file it has not looked at.
constexpr int LOOK_ATTEMPTS = 100;

OutputResult failure(int error) { return {error, {}, 0, false}; }

// The flow's calls, as the system has them.
class SystemOutputCalls final : public OutputCalls {
 public:
  std::unique_ptr<Replacement> plan_replacement(
      const std::string& path) override {
    return ::plan_replacement(path);
  }
  std::uint64_t fresh_seed() override { return ::fresh_seed(); }
  StepResult open_in_place(const std::string& path, int& fd) override {
    return ::open_in_place(path, fd);
  }
  int reserve_space(int fd, std::uint64_t size, bool only_if_certain) override {
    return ::reserve_space(fd, size, only_if_certain);
  }
  int finish_in_place(int fd, std::uint64_t size) override {
    return ::finish_in_place(fd, size);
  }
  int close_file(int fd) override { return ::close_file(fd); }
  bool is_out_of_space(int error) override { return ::is_out_of_space(error); }
};

}  // namespace

OutputCalls& system_output_calls() {
  static SystemOutputCalls calls;
  return calls;
}

OutputResult OutputFile::open(const std::string& path, std::uint64_t size) {
  discard();
  out_of_space_ = 0;
  path_ = path;
  size_ = size;
  seed_ = calls_.fresh_seed();
  return open_until_settled();
}

OutputResult OutputFile::open_until_settled() {
  for (int attempt = 0; attempt < LOOK_ATTEMPTS; ++attempt) {
    OutputResult left;
    const StepResult opened = open_once(left);
    if (!left.ok()) return left;
    if (opened.step == Step::done) return {};
    if (opened.step == Step::failed) return failure(opened.error);
  }
  return failure(EAGAIN);
}

// One look at the name, and the file it calls for: a new one where the
// file there may be replaced, or the output itself.
StepResult OutputFile::open_once(OutputResult& left) {
  replacement_.reset();
  // Nothing can take the place of an empty name or a directory's; the
  // in-place open says what is wrong with them.
  if (!path_.empty() && !path_.ends_with('/'))
    replacement_ = calls_.plan_replacement(path_);
  if (replacement_ == nullptr) return calls_.open_in_place(path_, fd_);
  const int error = make_new_file();
  if (error == 0) return match_new_file(left);
  // A directory too full for even an empty new file: the output is
  // written in place, where its room is certain.
  if (calls_.is_out_of_space(error) && replacement_->replaces_a_file())
    out_of_space_ = error;
  replacement_.reset();
  return calls_.open_in_place(path_, fd_);
}

// The new file takes what it must keep of the file at the name, looked at
// afresh while that keeps changing. Where it cannot, the output is opened
// in place where the replacement found it, which may be in a directory
// moved since the path was written.
StepResult OutputFile::match_new_file(OutputResult& left) {
  Step matched = replacement_->match_old_file(fd_);
  for (int look = 0; look < LOOK_ATTEMPTS && matched == Step::changed; ++look)
    matched = replacement_->look_again(fd_);
  if (matched == Step::done) return {};
  // A new file that cannot be removed must not be left unsaid.
  left = remove_new_file();
  if (!left.ok()) return {Step::failed, 0};
  if (matched != Step::in_place) return {Step::changed, 0};
  const StepResult opened = replacement_->open_in_place(fd_);
  replacement_.reset();
  return opened;
}

// Created exclusively, so that runs writing the same output at once never
// share a file, and a name another user has put a link or a file under in
// the meantime is never written through.
int OutputFile::make_new_file() {
  int error = EEXIST;
  for (int attempt = 0; attempt < NAME_ATTEMPTS && error == EEXIST; ++attempt) {
    std::string suffix = ".romlink-";
    append_unique_letters(suffix, seed_++);
    error = replacement_->make_file(suffix, fd_);
  }
  return error;
}

OutputResult OutputFile::write(ImageWriter write_image) {
  write_image_ = std::move(write_image);
  for (int attempt = 0; attempt < LOOK_ATTEMPTS; ++attempt) {
    if (replacement_ == nullptr) return write_in_place();
    const int error = write_image_(fd_);
    if (error == 0) return {};
    if (!calls_.is_out_of_space(error) || !replacement_->replaces_a_file())
      return fail(error);
    OutputResult instead = write_in_place_for_want_of_space(error);
    if (!instead.ok()) return instead;
  }
  return fail(EAGAIN);
}

// Written in place for want of space, the output is written only where its
// room is certain, and otherwise fails for the want of space it met.
OutputResult OutputFile::write_in_place() {
  const int reserved = calls_.reserve_space(fd_, size_, out_of_space_ != 0);
  if (reserved != 0)
    return fail(reserved == ENOSPC && out_of_space_ != 0 ? out_of_space_
                                                         : reserved);
  const int error = write_image_(fd_);
  return error == 0 ? OutputResult{} : fail(error);
}

// The shell's write frees the old file's blocks before it writes; a new
// file needs room for both. Where that room is lacking, the output is
// written in place, which needs only the old file's room and the rest:
// the new file goes first, and with it its space, and the output is opened
// where the replacement found it (through the directory it holds). Where
// it cannot be opened in place (a program that is running), the lack of
// room is what the run failed for. Where the file there has changed, the
// name is looked at afresh, which may make a new file again.
OutputResult OutputFile::write_in_place_for_want_of_space(int error) {
  OutputResult removed = remove_new_file();
  if (!removed.ok()) {
    removed.error = error;
    replacement_.reset();
    return removed;
  }
  const StepResult opened = replacement_->open_in_place(fd_);
  replacement_.reset();
  out_of_space_ = error;
  if (opened.step == Step::failed) return failure(error);
  if (opened.step == Step::changed) {
    OutputResult reopened = open_until_settled();
    if (!reopened.ok()) return reopened;
  }
  return {};
}

OutputResult OutputFile::keep() {
  if (replacement_ == nullptr) return keep_in_place();
  const StepResult finished = replacement_->finish_file(fd_);
  fd_ = -1;
  if (finished.step == Step::failed) {
    if (!calls_.is_out_of_space(finished.error) ||
        !replacement_->replaces_a_file())
      return fail(finished.error);
    OutputResult instead = write_in_place_for_want_of_space(finished.error);
    if (!instead.ok()) return instead;
    OutputResult written = write(std::move(write_image_));
    return written.ok() ? keep() : written;
  }
  // Other runs replacing the same output at once each find the file they
  // looked at gone; each takes the file there now, so that one of the
  // images is left whole, as the last rename leaves it.
  Step step = finished.step;
  for (int attempt = 0; attempt < LOOK_ATTEMPTS; ++attempt) {
    int refusal = 0;
    if (step == Step::done) {
      const StepResult placed = replacement_->place();
      if (placed.step == Step::done) {
        OutputResult result = remove_new_file();
        replacement_.reset();
        return result;
      }
      step = placed.step;
      refusal = placed.error;
    }
    if (step == Step::changed) {
      step = replacement_->look_again(-1);
      continue;
    }
    OutputResult result;
    step = write_in_place_after_refusal(refusal, result);
    if (step != Step::changed) return result;
    step = replacement_->look_again(-1);
  }
  return fail(EAGAIN);
}

// Refused for a reason the checks could not see beforehand, the image goes
// into the output itself, as the shell would put it. The new file, whole,
// is removed only once the output is open, so that where the output cannot
// be opened either, the image is still in a file, which is named. A new
// file that will not go is named too; the image still goes into the
// output, which the open may just have made. The cases users meet are in
// docs/output-file.md, 'Written in place, as the shell writes'.
Step OutputFile::write_in_place_after_refusal(int error, OutputResult& result) {
  int output = -1;
  const StepResult opened = replacement_->open_in_place(output);
  if (opened.step == Step::changed) return Step::changed;
  if (opened.step == Step::failed) {
    result = {error != 0 ? error : opened.error, replacement_->file_path(),
              opened.error, true};
    replacement_.reset();
    return Step::failed;
  }
  const int removed = replacement_->remove_file();
  std::string stays;
  if (removed != 0) stays = replacement_->file_path();
  replacement_.reset();
  fd_ = output;
  result = write_in_place();
  if (result.ok()) result = keep_in_place();
  if (removed != 0 && result.left_behind.empty()) {
    result.left_behind = stays;
    result.left_error = removed;
    result.left_holds_image = result.error != 0;
  }
  return result.ok() ? Step::done : Step::failed;
}

OutputResult OutputFile::keep_in_place() {
  const int file = std::exchange(fd_, -1);
  const int cut = calls_.finish_in_place(file, size_);
  const int closed = calls_.close_file(file);
  if (cut != 0) return failure(cut);
  return failure(closed);
}

OutputResult OutputFile::discard() {
  if (replacement_ == nullptr) {
    if (fd_ >= 0) calls_.close_file(fd_);
    fd_ = -1;
    return {};
  }
  OutputResult removed = remove_new_file();
  replacement_.reset();
  return removed;
}

// Fails for `error`, and cleans up; a file that stays is named beside it.
OutputResult OutputFile::fail(int error) {
  OutputResult result = discard();
  result.error = error;
  return result;
}

// Its name is kept when it cannot be removed, so that the error can say
// which file is left.
OutputResult OutputFile::remove_new_file() {
  if (fd_ >= 0) calls_.close_file(fd_);
  fd_ = -1;
  const int error = replacement_->remove_file();
  if (error != 0) return {0, replacement_->file_path(), error, false};
  return {};
}
