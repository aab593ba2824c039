// The output's flow (output_file.h), the same on every system, over each
// system's steps (output_system.h, replacement.h): one machine of phases.
// Each phase takes one step of the system's and names the next; every
// fall-back is a move to another phase, and each look at the name spends
// one of a single budget of looks.

#include "platform/output_file.h"

#include <cerrno>
#include <utility>

#include "platform/unique_name.h"

namespace {

// Names that exist already are skipped; after this many in a row the
// directory is taken as one where no new file can be made.
constexpr int NAME_ATTEMPTS = 100;
// Looks at a name that keeps changing under every step (many runs at
// once, or a file rewritten without end): past this many, the run gives
// up rather than write over a file it has not looked at.
constexpr int LOOK_ATTEMPTS = 100;

using Phase = OutputFile::Phase;

}  // namespace

OutputResult OutputFile::open(const std::string& path, std::uint64_t size) {
  discard();
  state_ = State{};
  state_.phase = Phase::look;
  state_.path = path;
  state_.size = size;
  state_.seed = system_.fresh_seed();
  state_.looks_left = LOOK_ATTEMPTS;
  return run_until(Phase::ready);
}

OutputResult OutputFile::write(ImageWriter write_image) {
  state_.write_image = std::move(write_image);
  return run_until(Phase::written);
}

OutputResult OutputFile::keep() { return run_until(Phase::done); }

OutputResult OutputFile::discard() {
  OutputResult result;
  if (state_.phase != Phase::idle && state_.phase != Phase::done &&
      state_.phase != Phase::failed) {
    clean_up();
    result = std::exchange(state_.result, {});
  }
  state_.phase = Phase::idle;
  return result;
}

// The one loop: every phase until `stop`, or the end. A call out of turn
// (a write before an open, say) finds nothing to do.
OutputResult OutputFile::run_until(Phase stop) {
  if (state_.phase == Phase::idle || state_.phase == Phase::done) return {};
  while (state_.phase != stop && state_.phase != Phase::done &&
         state_.phase != Phase::failed)
    state_.phase = step();
  OutputResult result = state_.result;
  if (state_.phase == Phase::failed) state_.phase = Phase::idle;
  return result;
}

Phase OutputFile::step() {
  switch (state_.phase) {
    case Phase::look:
      return look();
    case Phase::make_new_file:
      return make_new_file();
    case Phase::match:
      return after_match(state_.plan->match_old_file());
    case Phase::look_again:
      return look_again();
    case Phase::open_at_path:
      return open_at_path();
    case Phase::open_where_found:
      return open_where_found();
    // Written in place, the room is made when the image comes: a failure
    // is one of writing, not of opening.
    case Phase::ready:
      return state_.plan != nullptr ? Phase::write : Phase::reserve;
    case Phase::reserve:
      return reserve();
    case Phase::write:
      return write_image();
    case Phase::written:
      return state_.plan != nullptr ? Phase::finish : Phase::cut;
    case Phase::finish:
      return finish();
    case Phase::place:
      return place();
    case Phase::remove_for_space:
      return remove_for_space();
    case Phase::cut:
      return cut();
    case Phase::idle:
    case Phase::done:
    case Phase::failed:
      break;
  }
  return state_.phase;
}

// One look at the name, and the file it calls for: a new one where the
// file there may be replaced, or the output itself. Nothing can take the
// place of an empty name or a directory's; the in-place open says what is
// wrong with them.
Phase OutputFile::look() {
  if (state_.looks_left-- <= 0) return fail(NAME_KEPT_CHANGING);
  state_.plan.reset();
  state_.new_file_finished = false;
  state_.in_place_because = InPlaceBecause::not_replaceable;
  if (!state_.path.empty() && !state_.path.ends_with('/'))
    state_.plan = system_.plan_replacement(state_.path);
  if (state_.plan == nullptr) return Phase::open_at_path;
  state_.names_left = NAME_ATTEMPTS;
  return Phase::make_new_file;
}

// Created exclusively, so that runs writing the same output at once never
// share a file, and a name another user has put a link or a file under in
// the meantime is never written through. A directory too full for even an
// empty new file has the output written in place, where its room is
// certain.
Phase OutputFile::make_new_file() {
  std::string suffix = ".romlink-";
  append_unique_letters(suffix, state_.seed++);
  const StepResult made = state_.plan->make_file(suffix);
  if (made.step == Step::done) return Phase::match;
  if (made.error == EEXIST && --state_.names_left > 0)
    return Phase::make_new_file;
  if (system_.is_out_of_space(made.error) && state_.plan->replaces_a_file())
    state_.space_wanted = made.error;
  state_.plan.reset();
  return Phase::open_at_path;
}

// The new file takes what it must keep of the file at the name, looked at
// afresh while that keeps changing. Where it cannot, the output is opened
// in place where the replacement found it, which may be in a directory
// moved since the path was written; the new file goes first, and a new
// file that cannot be removed must not be left unsaid.
Phase OutputFile::after_match(StepResult matched) {
  if (matched.step == Step::done) return Phase::ready;
  if (matched.step == Step::changed) return Phase::look_again;
  const StepResult removed = state_.plan->remove_file();
  if (removed.step != Step::done) return leave_new_file(removed.error);
  state_.in_place_because = InPlaceBecause::not_replaceable;
  return Phase::open_where_found;
}

// Another run may have replaced the file meanwhile, or someone changed it:
// the new file takes what the file there has now. A finished one then
// goes on to take the name; one not yet written, to be written.
Phase OutputFile::look_again() {
  if (state_.looks_left-- <= 0) return fail(NAME_KEPT_CHANGING);
  const StepResult looked = state_.plan->look_again();
  if (!state_.new_file_finished) return after_match(looked);
  if (looked.step == Step::done) return Phase::place;
  if (looked.step == Step::changed) return Phase::look_again;
  state_.refusal = 0;
  state_.in_place_because = InPlaceBecause::refused;
  return Phase::open_where_found;
}

// Where the output is opened by its path, a file that changed while the
// run waited its turn is looked at afresh.
Phase OutputFile::open_at_path() {
  const StepResult opened = system_.open_in_place(state_.path, state_.output);
  if (opened.step == Step::done) return Phase::ready;
  if (opened.step == Step::changed) return Phase::look;
  return fail(opened.error);
}

// The output opened where the replacement found it, for the reason noted.
// Where it changed while the run waited its turn, the name is looked at
// afresh: from the start where no new file is kept, or again for the
// finished one. Where it cannot be opened, the run fails for what it met:
// the want of space the new file ran into; or, where the finished new file
// was refused the name, that refusal, with the image kept in the new file,
// which is named. Once it is open, a finished new file goes; one that will
// not go is named, and the image still goes into the output, which the
// open may just have made.
Phase OutputFile::open_where_found() {
  const StepResult opened = state_.plan->open_in_place(state_.output);
  const InPlaceBecause because = state_.in_place_because;
  if (opened.step == Step::changed) {
    if (because == InPlaceBecause::refused) return Phase::look_again;
    state_.plan.reset();
    return Phase::look;
  }
  if (opened.step != Step::done) {
    if (because == InPlaceBecause::refused) {
      const int error = state_.refusal != 0 ? state_.refusal : opened.error;
      state_.result.left = LeftFile{state_.plan->file_path(), opened.error,
                                    /*holds_image=*/true};
      state_.plan.reset();
      return fail(error);
    }
    state_.plan.reset();
    if (because == InPlaceBecause::want_of_space)
      return fail(*state_.space_wanted);
    return fail(opened.error);
  }
  if (because == InPlaceBecause::refused) {
    const StepResult removed = state_.plan->remove_file();
    if (removed.step != Step::done) {
      state_.result.left =
          LeftFile{state_.plan->file_path(), removed.error, false};
      state_.left_file_is_finished = true;
    }
  }
  state_.plan.reset();
  return because == InPlaceBecause::not_replaceable ? Phase::ready
                                                    : Phase::reserve;
}

// Written in place for want of space, the output is written only where its
// room is certain, and otherwise fails for the want of space it met.
Phase OutputFile::reserve() {
  const bool must_be_certain = state_.space_wanted.has_value();
  const StepResult reserved =
      system_.reserve_space(state_.output, state_.size, must_be_certain);
  if (reserved.step == Step::done) return Phase::write;
  if (reserved.error == ENOSPC && must_be_certain)
    return fail(*state_.space_wanted);
  return fail(reserved.error);
}

// The shell's write frees the old file's blocks before it writes; a new
// file needs room for both. Where that room is lacking, the output is
// written in place, which needs only the old file's room and the rest.
Phase OutputFile::write_image() {
  const int error = state_.write_image(descriptor());
  if (error == 0) return Phase::written;
  if (state_.plan != nullptr && system_.is_out_of_space(error) &&
      state_.plan->replaces_a_file()) {
    state_.space_wanted = error;
    return Phase::remove_for_space;
  }
  return fail(error);
}

Phase OutputFile::finish() {
  const StepResult finished = state_.plan->finish_file();
  state_.new_file_finished = true;
  if (finished.step == Step::done) return Phase::place;
  if (finished.step == Step::failed) {
    if (system_.is_out_of_space(finished.error) &&
        state_.plan->replaces_a_file()) {
      state_.space_wanted = finished.error;
      return Phase::remove_for_space;
    }
    return fail(finished.error);
  }
  state_.refusal = 0;
  state_.in_place_because = InPlaceBecause::refused;
  return Phase::open_where_found;
}

// Other runs replacing the same output at once each find the file they
// looked at gone; each takes the file there now, so that one of the
// images is left whole, as the last rename leaves it. Refused for a reason
// the checks could not see beforehand, the image goes into the output
// itself, as the shell would put it. The cases users meet are in
// docs/output-file.md, 'Written in place, as the shell writes'.
Phase OutputFile::place() {
  const StepResult placed = state_.plan->place();
  if (placed.step == Step::done || placed.step == Step::left_behind) {
    if (placed.step == Step::left_behind)
      state_.result.left =
          LeftFile{state_.plan->file_path(), placed.error, false};
    state_.plan.reset();
    return placed.step == Step::done ? Phase::done : Phase::failed;
  }
  if (placed.step == Step::changed) return Phase::look_again;
  state_.refusal = placed.error;
  state_.in_place_because = InPlaceBecause::refused;
  return Phase::open_where_found;
}

// The new file goes first, and with it its space; the output is then
// opened where the replacement found it (through the directory it holds).
Phase OutputFile::remove_for_space() {
  const StepResult removed = state_.plan->remove_file();
  if (removed.step != Step::done) {
    state_.result.left =
        LeftFile{state_.plan->file_path(), removed.error, false};
    state_.plan.reset();
    return fail(*state_.space_wanted);
  }
  state_.new_file_finished = false;
  state_.in_place_because = InPlaceBecause::want_of_space;
  return Phase::open_where_found;
}

Phase OutputFile::cut() {
  const int file = std::exchange(state_.output, -1);
  const StepResult finished = system_.finish_in_place(file, state_.size);
  const StepResult closed = system_.close_file(file);
  if (finished.step != Step::done) return fail(finished.error);
  if (closed.step != Step::done) return fail(closed.error);
  // A new file named beside the output is a failure of the run, though
  // the output is whole.
  return state_.result.left.has_value() ? Phase::failed : Phase::done;
}

// Fails for `error`, and cleans up; a file that stays is named beside it.
// A finished new file that could not be removed still holds the image
// where the output then failed.
Phase OutputFile::fail(int error) {
  state_.result.error = error;
  clean_up();
  if (state_.result.left.has_value() && state_.left_file_is_finished)
    state_.result.left->holds_image = error != 0;
  return Phase::failed;
}

// A new file that cannot be removed is named, and the run fails.
Phase OutputFile::leave_new_file(int error) {
  state_.result.left = LeftFile{state_.plan->file_path(), error, false};
  state_.plan.reset();
  return fail(0);
}

// Closes the output and removes a new file; one that will not go is named.
void OutputFile::clean_up() {
  if (state_.output >= 0) system_.close_file(std::exchange(state_.output, -1));
  if (state_.plan == nullptr) return;
  const StepResult removed = state_.plan->remove_file();
  if (removed.step != Step::done && !state_.result.left.has_value())
    state_.result.left =
        LeftFile{state_.plan->file_path(), removed.error, false};
  state_.plan.reset();
}

int OutputFile::descriptor() const {
  return state_.plan != nullptr ? state_.plan->file() : state_.output;
}
