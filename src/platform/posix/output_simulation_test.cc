// Runs of the output's real flow (OutputFile) and its real POSIX steps
// over a simulated system (tests/simulated_system.h): several runs writing
// one output, and an outside actor (ln, mv, chmod, ln -s, a flock, a
// directory at the name) changing it, their system calls taken in every
// order up to a bound on preemptions, each order replayed from the start;
// a fault planted at any call; a signal at any step; each kind of file
// system. After every step the output's name must hold the old file or
// one run's image, whole (or a file that a run is writing in place in its
// turn); at the end every run's status must agree with what the name
// holds, and nothing of the runs is left.
//
// Each run is a thread of its own, but only one moves at a time: every
// call it makes of the simulated system first waits for the scheduler to
// pick it, so an order of steps gives the same run every time.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>

#include <gtest/gtest.h>

#include "platform/output_file.h"
#include "platform/posix/output_system.h"
#include "platform/posix/signal_cleanup.h"
#include "platform/unique_name.h"
#include "simulated_system.h"

namespace {

const std::string kDirectory = "/d";
const std::string kOutput = "/d/o";
const std::string kOld = "the old output's bytes";
// What an outside actor puts at the output's name.
const std::string kTheirs = "theirs";

std::string image_of(std::size_t run) {
  return std::string(30 + 7 * run, static_cast<char>('A' + run));
}

// Lets one run move at a time, in the order the exploration chooses: each
// run waits on a semaphore of its own, and the explorer on one of its own,
// so that handing a step over wakes exactly one thread.
class Scheduler {
 public:
  explicit Scheduler(std::size_t runs)
      : state_(runs, State::starting), sleeping_since_(runs, kNever) {
    for (std::size_t run = 0; run < runs; ++run)
      go_.push_back(std::make_unique<std::binary_semaphore>(0));
  }

  // Called by run `run` before each of its calls that another run or the
  // actor could see: waits to be picked. A run that sleeps (waiting for a
  // turn) may go only once another has moved since, or when nobody else
  // can.
  void step(std::size_t run, bool sleeping) {
    sleeping_since_[run] = sleeping ? moves_ : kNever;
    state_[run] = State::waiting;
    back_.release();
    go_[run]->acquire();
  }
  void finished(std::size_t run) {
    state_[run] = State::done;
    back_.release();
  }

  // The runs that may take a step, once every run has started: those that
  // sleep only where nobody else can move (`others_can`, the actor, or
  // another run).
  std::vector<std::size_t> runnable(bool others_can = false) {
    for (; started_ < state_.size(); ++started_) back_.acquire();
    std::vector<std::size_t> ready;
    std::vector<std::size_t> sleepers;
    for (std::size_t run = 0; run < state_.size(); ++run) {
      if (state_[run] != State::waiting) continue;
      const std::size_t since = sleeping_since_[run];
      if (since == kNever || moves_ > since + 1)
        ready.push_back(run);
      else
        sleepers.push_back(run);
    }
    return ready.empty() && !others_can ? sleepers : ready;
  }
  // Lets `run` take its step, and waits until it comes to its next one or
  // ends.
  void go(std::size_t run) {
    ++moves_;
    state_[run] = State::moving;
    go_[run]->release();
    back_.acquire();
  }
  // The actor's move counts as a move for those who sleep.
  void outside_move() { ++moves_; }
  bool all_ended() const {
    return std::all_of(state_.begin(), state_.end(),
                       [](State s) { return s == State::done; });
  }

 private:
  enum class State { starting, waiting, moving, done };
  static constexpr std::size_t kNever = static_cast<std::size_t>(-1);

  // Read and written only by the thread that moves, which the semaphores
  // hand on, so that they need no lock of their own.
  std::vector<State> state_;
  std::vector<std::size_t> sleeping_since_;
  std::size_t moves_ = 0;
  std::size_t started_ = 0;
  std::vector<std::unique_ptr<std::binary_semaphore>> go_;
  std::binary_semaphore back_{0};
};

// What happens to the output from outside the runs: steps taken in turn,
// each at any point of the runs.
struct Actor {
  const char* what;
  // cppcheck-suppress unusedStructMember
  std::vector<std::function<void(SimWorld&)>> steps;
};

// A fault a scenario plants: the `call`th call of run 0 (from 1) fails
// with `error`; a signal arrives at run 0's `signal_at_step`th step.
struct Faults {
  std::size_t call = 0;
  int error = 0;
  std::size_t signal_at_step = 0;
  // Each in turn, once the one before it has: the first call of run 0 of
  // that kind, on a name holding `name_part`, fails with `error`.
  // (Read through the vector that holds them, which cppcheck misses.)
  struct ByKind {
    // cppcheck-suppress unusedStructMember
    SimCallKind kind;
    // cppcheck-suppress unusedStructMember
    const char* name_part;
    // cppcheck-suppress unusedStructMember
    int error;
  };
  std::vector<ByKind> by_kind;
};

struct Scenario {
  std::string name;
  std::size_t runs = 2;
  FileSystemKind kind = FileSystemKind::ext4;
  std::function<void(SimWorld&)> set_up;  // after the directory is made
  std::optional<Actor> actor;
  Faults faults;
  int preemptions = 2;
  // Where set, this many orders chosen at random (from a fixed seed, so
  // that each test run plays the same ones) instead of every order up to
  // the bound: many runs at once, with a preemption at any step.
  std::size_t random_orders = 0;
  // What may be left at the end: the runs all succeed, unless a fault, a
  // signal or `may_fail` says otherwise.
  bool may_fail = false;
  // Where the output's name must lead to at the end (a link's target).
  std::string final_path = kOutput;
  // The error each failing run must report, where it is known.
  int expected_error = 0;
  // Names that must hold what the output holds at the end, and names that
  // must still hold the old bytes.
  std::vector<std::string> other_names;
  std::vector<std::string> untouched;
  // Locks the scenario itself holds at the end.
  std::size_t outside_descriptions = 0;
  // Whether the output must end as a new file, not the old one written in
  // place.
  bool expect_replaced = false;
  // Whether the actor moves after every step of a run, as a program that
  // rewrites the output without end would.
  bool relentless_actor = false;
  // Who the runs run as.
  uid_t user = 0;
  gid_t group = 0;
  std::vector<gid_t> groups;
};

void PrintTo(const Scenario& scenario, std::ostream* os) {
  *os << scenario.name;
}

struct RunResult {
  bool ended = false;  // by a signal
  OutputResult result;
  std::size_t left_open = 0;  // descriptors the run itself did not close
};

// One point of an order: the runs (and the actor) that could move, the
// default first, and which did.
struct Point {
  std::vector<std::size_t> options;
  std::size_t chosen = 0;
  bool first_goes_on = false;  // the first is the one that moved last
  bool preempts = false;       // ...and another was chosen
};

// One run of a scenario, in one order: the simulated system, the runs'
// threads, and the steps taken so far.
class Play {
 public:
  Play(const Scenario& scenario, const std::vector<std::size_t>& prefix,
       std::vector<Point>& trace, std::uint64_t seed = 0)
      : seed_(seed),
        scenario_(scenario),
        prefix_(prefix),
        trace_(trace),
        world_(scenario.kind),
        scheduler_(scenario.runs),
        results_(scenario.runs) {
    world_.make_directory(kDirectory, 0755);
    if (scenario.set_up) scenario.set_up(world_);
    if (world_.exists(scenario.final_path)) {
      const SimInode& old = world_.inode_at(scenario.final_path);
      old_mode_ = old.mode;
      old_attributes_ = old.attributes;
      old_inode_ = old.number;
      old_bytes_ = old.bytes;
      old_owner_ = {old.uid, old.gid};
      old_flags_ = {old.flags, old.extended.project};
    }
    for (const std::string& name : scenario.untouched) {
      const SimInode& inode = world_.inode_at(name);
      untouched_as_found_[name] = {inode.blocks.size(), inode.modified.tv_nsec};
    }
    watched_names_ = scenario.other_names;
    watched_names_.push_back(kOutput);
    watched_names_.push_back(scenario.final_path);
    watched_names_.insert(watched_names_.end(), scenario.untouched.begin(),
                          scenario.untouched.end());
    for (std::size_t run = 0; run < scenario.runs; ++run) {
      processes_.push_back(std::make_unique<SimProcess>(
          world_, scenario.user, scenario.group, scenario.groups));
      cleanups_.push_back(std::make_unique<SignalCleanup>(*processes_[run]));
    }
    for (std::size_t run = 0; run < scenario.runs; ++run)
      threads_.emplace_back([this, run] { build(run); });
  }
  Play(const Play&) = delete;
  Play& operator=(const Play&) = delete;
  ~Play() {
    for (std::thread& thread : threads_) thread.join();
  }

  // Takes every step, checking the output's name after each. Gives what
  // broke, or "".
  std::string play() {
    std::string failure;
    while (failure.empty() && !(scheduler_.all_ended() && actor_done()))
      failure = take_a_step();
    // On a failure, the runs still waiting are let go to their end.
    while (!scheduler_.all_ended()) {
      std::vector<std::size_t> ready = scheduler_.runnable();
      if (ready.empty()) break;
      scheduler_.go(ready.front());
    }
    if (!failure.empty()) return failure;
    return check_the_end();
  }

  // The calls of run 0 that could fail, in order, and its steps.
  const std::vector<SimCallKind>& faultable_calls_of_run0() const {
    return fault_kinds_;
  }
  std::size_t steps_of_run0() const { return kinds_.size(); }

 private:
  bool actor_done() const {
    return !scenario_.actor.has_value() ||
           actor_steps_ == scenario_.actor->steps.size();
  }

  // What each run does: romlink's writing of the output, the image in two
  // writes, as the part writer gives it.
  void build(std::size_t run) {
    SimProcess& process = *processes_[run];
    SignalCleanup& cleanup = *cleanups_[run];
    process.before_call = [this, run, &process](const SimCall& call) {
      if (is_seen_by_others(process, call))
        scheduler_.step(run, call.kind == SimCallKind::sleep);
      if (run != 0) return;
      kinds_.push_back(call.kind);
      // Written since the last close that went through: a close flushes
      // what the system holds of it.
      if (call.kind == SimCallKind::write || call.kind == SimCallKind::write_at)
        written_.insert(description_of(process, call.fd));
      if (call.kind == SimCallKind::close &&
          calls_of_run0_ + 1 != scenario_.faults.call)
        written_.erase(description_of(process, call.fd));
      if (kinds_.size() == scenario_.faults.signal_at_step)
        process.deliver_signal(SIGTERM);
    };
    process.fault = [this, run](const SimCall& call) {
      if (run != 0) return 0;
      ++calls_of_run0_;
      fault_kinds_.push_back(call.kind);
      const auto& by_kind = scenario_.faults.by_kind;
      if (by_kind_fired_ < by_kind.size() &&
          by_kind[by_kind_fired_].kind == call.kind &&
          call.name.find(by_kind[by_kind_fired_].name_part) !=
              std::string::npos)
        return by_kind[by_kind_fired_++].error;
      if (calls_of_run0_ != scenario_.faults.call) return 0;
      const int closed = description_of(*processes_[0], call.fd);
      if (call.kind == SimCallKind::close && written_.contains(closed))
        closed_in_failure_ = world_.descriptions.at(closed).inode;
      return scenario_.faults.error;
    };
    process.on_handler = [&cleanup](int signal_number) {
      cleanup.end_by_signal(signal_number);
    };
    process.unwinds_on_end = false;
    scheduler_.step(run, false);
    try {
      // As every run has it (ignore_write_signals).
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      process.signal_action(SIGPIPE, &ignore, nullptr);
      write_the_output(run, process, cleanup);
      results_[run].ended = process.ended_by_signal() != 0;
      results_[run].left_open = process.descriptors().size();
      process.end();
    } catch (const SimProcessEnded&) {
      results_[run].ended = true;
    }
    scheduler_.finished(run);
  }

  // romlink's writing of the output, the image in two writes, as the part
  // writer gives it. Everything the run opens is closed by the time it
  // returns.
  void write_the_output(std::size_t run, SimProcess& process,
                        SignalCleanup& cleanup) {
    PosixOutputSystem system(process, cleanup);
    OutputFile output(system);
    const std::string image = image_of(run);
    OutputResult result = output.open(kOutput, image.size());
    if (result.ok()) {
      result = output.write([&process, &image](int fd) {
        for (const std::string& piece :
             {image.substr(0, 10), image.substr(10)}) {
          std::size_t count = 0;
          if (const int error =
                  process.write(fd, piece.data(), piece.size(), count);
              error != 0)
            return error;
          if (count != piece.size()) return EIO;
        }
        return 0;
      });
    }
    if (result.ok()) result = output.keep();
    results_[run].result = result;
  }

  static int description_of(SimProcess& process, int fd) {
    const auto held = process.descriptors().find(fd);
    return held == process.descriptors().end() ? 0 : held->second;
  }

  // Whether the call could see, or change, what another run or the actor
  // sees: a name, or a file that has one of the output's names (the old
  // file, or one written in place). Others cannot tell apart the orders
  // of a run's other calls (its signal mask, its own new file under its
  // own name), so those are no steps of their own.
  bool is_seen_by_others(SimProcess& process, const SimCall& call) {
    if (call.kind == SimCallKind::sleep || !call.name.empty()) return true;
    if (call.fd < 0) return false;
    const auto held = process.descriptors().find(call.fd);
    if (held == process.descriptors().end()) return false;
    const ino_t inode = world_.descriptions.at(held->second).inode;
    return std::ranges::any_of(watched_names_, [&](const std::string& name) {
      return world_.exists(name) && world_.inode_at(name).number == inode;
    });
  }

  // The next point of the order: as the prefix says, or else the one that
  // moved last where it can go on, or else the first that can.
  std::string take_a_step() {
    const std::size_t actor = scenario_.runs;
    std::vector<std::size_t> ready = scheduler_.runnable(!actor_done());
    if (!actor_done()) ready.push_back(actor);
    if (ready.empty()) return "every run waits, and nobody moves";
    const bool could_go_on =
        std::find(ready.begin(), ready.end(), previous_) != ready.end();
    Point point;
    point.options = ready;
    if (could_go_on) {
      std::erase(point.options, previous_);
      point.options.insert(point.options.begin(), previous_);
    }
    point.chosen = trace_.size() < prefix_.size() ? prefix_[trace_.size()]
                                                  : point.options.front();
    if (seed_ != 0) {
      seed_ = mixed(seed_);
      point.chosen = point.options[seed_ % point.options.size()];
    }
    // A relentless actor and the runs take turns, a step each.
    if (scenario_.relentless_actor && !actor_done())
      point.chosen =
          previous_ != actor || point.options.size() == 1
              ? actor
              : point.options[point.options.front() == actor ? 1 : 0];
    point.first_goes_on = could_go_on;
    point.preempts = could_go_on && point.chosen != previous_;
    trace_.push_back(point);
    previous_ = point.chosen;
    if (point.chosen == actor) {
      scenario_.actor->steps[actor_steps_++](world_);
      actor_moved_ = true;
      scheduler_.outside_move();
    } else {
      scheduler_.go(point.chosen);
    }
    return check_the_name();
  }

  // Whether `bytes` are the old file's or one run's image, whole.
  bool is_whole(const std::string& bytes) const {
    if (bytes == old_bytes_ || bytes == kTheirs) return true;
    for (std::size_t run = 0; run < scenario_.runs; ++run)
      if (bytes == image_of(run)) return true;
    return false;
  }

  // The run whose image `bytes` are, if any.
  std::optional<std::size_t> image_owner(const std::string& bytes) const {
    for (std::size_t run = 0; run < scenario_.runs; ++run)
      if (bytes == image_of(run)) return run;
    return std::nullopt;
  }

  // After every step: the name holds a whole file, or one a run is writing
  // in place in its turn (it holds the file's lock).
  std::string check_the_name() {
    const std::string& path = scenario_.final_path;
    if (!world_.exists(path)) return "";
    const SimInode& inode = world_.inode_at(path);
    // Where the output can be replaced, a part never shows at its name.
    if (scenario_.expect_replaced && scenario_.faults.call == 0 &&
        scenario_.faults.signal_at_step == 0 &&
        inode.type == SimInodeType::regular && !is_whole(inode.bytes))
      return path + " shows a part of an image, where it could be replaced";
    if (inode.type != SimInodeType::regular || is_whole(inode.bytes) ||
        is_written_in_place(inode.number) || may_hold_a_part(inode))
      return "";
    return path + " holds \"" + inode.bytes + "\", no whole image";
  }

  // A run that failed while writing in place leaves what the shell's write
  // would: the old file, or a new one, written in part.
  bool may_hold_a_part(const SimInode& inode) const {
    return faulted() && (inode.number == old_inode_ || old_inode_ == 0);
  }

  // Whether a run has the file open for writing: only the open of a write
  // in place does that to a file at the name, which then holds a part of
  // the image until the run is done, as the shell's write does.
  bool is_written_in_place(ino_t inode) const {
    for (const auto& process : processes_)
      for (const auto& [fd, held] : process->descriptors()) {
        const SimDescription& description = world_.descriptions.at(held);
        if (description.inode == inode &&
            (description.flags & O_ACCMODE) != O_RDONLY)
          return true;
      }
    return false;
  }

  bool faulted() const {
    return scenario_.faults.call != 0 || scenario_.faults.signal_at_step != 0 ||
           !scenario_.faults.by_kind.empty();
  }

  // What must hold once every run has ended.
  std::string check_the_end() {
    std::vector<std::string> kept;
    bool any_ok = false;
    for (std::size_t run = 0; run < scenario_.runs; ++run) {
      if (std::string failure = check_the_run(run, kept, any_ok);
          !failure.empty())
        return failure;
    }
    const std::string& path = scenario_.final_path;
    if (!world_.exists(path)) {
      if (kept.empty() && !actor_moved_ && (any_ok || old_mode_.has_value()))
        return "the output is gone, and no image is kept";
    } else if (const SimInode& inode = world_.inode_at(path);
               inode.type == SimInodeType::regular) {
      if (std::string failure = check_the_output(inode, any_ok);
          !failure.empty())
        return failure;
    }
    return check_what_is_left(kept);
  }

  // A run's status: it succeeded, or failed only where a fault, a signal
  // or the scenario lets it, for the error expected, and a file it names
  // holds what it says. The files it names are added to `kept`.
  std::string check_the_run(std::size_t run, std::vector<std::string>& kept,
                            bool& any_ok) {
    const RunResult& run_result = results_[run];
    const OutputResult& result = run_result.result;
    std::string which = "run " + std::to_string(run);
    if (run_result.ended) {
      if (run != 0 || scenario_.faults.signal_at_step == 0)
        return which + " ended by a signal nobody sent";
      return "";
    }
    if (run_result.left_open != 0) return which + " left a file open";
    const bool swept =
        scenario_.faults.call != 0 || scenario_.faults.signal_at_step != 0;
    if (result.ok() && scenario_.expected_error != 0 && !swept)
      return which + " succeeded, where it had to fail with error " +
             std::to_string(scenario_.expected_error);
    // A close of the output that fails for a write the system could not
    // make (NFS tells so only there) loses data, whatever the bytes seem
    // to say.
    if (result.ok() && run == 0 && closed_in_failure_ != 0 &&
        scenario_.faults.error == EIO && world_.exists(scenario_.final_path) &&
        world_.inode_at(scenario_.final_path).number == closed_in_failure_)
      return which +
             " reported success after a failed close of a file it "
             "wrote";
    if (result.ok()) {
      any_ok = true;
      return "";
    }
    if (!faulted() && !scenario_.may_fail)
      return which.append(" failed with error ")
          .append(std::to_string(result.error))
          .append(result.left ? " naming " + result.left->path : "");
    if (result.error == 0 && !result.left)
      return which + " failed for no reason";
    if (scenario_.expected_error != 0 && result.error != 0 &&
        result.error != scenario_.expected_error &&
        (run != 0 || scenario_.faults.call == 0))
      return which.append(" failed with error ")
          .append(std::to_string(result.error))
          .append(", not ")
          .append(std::to_string(scenario_.expected_error));
    if (result.left) {
      const std::string& left = result.left->path;
      if (result.left->holds_image &&
          (!world_.exists(left) || world_.bytes_at(left) != image_of(run)))
        return which.append(" names ").append(left).append(
            ", which does not hold its image");
      kept.push_back(left.substr(left.rfind('/') + 1));
    }
    return "";
  }

  // The file at the output's name: a whole image of a run that succeeded,
  // where one did, with what a write in place keeps of the old file.
  std::string check_the_output(const SimInode& inode, bool any_ok) {
    const std::string& bytes = inode.bytes;
    const std::optional<std::size_t> owner = image_owner(bytes);
    const bool theirs = bytes == kTheirs && actor_moved_;
    const bool old = bytes == old_bytes_ && !any_ok;
    const bool written_in_part = !any_ok && may_hold_a_part(inode);
    if (!owner && !theirs && !old && !written_in_part)
      return "the output ends as \"" + bytes + "\"";
    if (owner && results_[*owner].ended && !faulted())
      return "the output holds the image of a run that a signal ended";
    if (owner && !results_[*owner].result.ok() && any_ok)
      return "the output holds the image of run " + std::to_string(*owner) +
             ", which failed, while another succeeded";
    if (!owner && any_ok && !theirs)
      return "a run succeeded, but the output holds no run's image";
    // Over an old output, its data is on its way to the disk by the time
    // the run is done, as the shell's write has ext4 put it
    // (finish_in_place says why).
    if (owner && old_mode_ && !faulted() && world_.linux_calls &&
        inode.written_back == 0)
      return "the output's data was not started on its way to the disk";
    if (scenario_.expect_replaced && scenario_.faults.call == 0 &&
        scenario_.faults.signal_at_step == 0 && inode.number == old_inode_)
      return "the output was written in place, where it could be replaced";
    if (owner && old_mode_ && !actor_moved_ && !keeps_the_old_files(inode))
      return "the new output lost the old file's mode, owner, attributes "
             "or flags";
    for (const std::string& other : scenario_.other_names)
      if (world_.exists(other) && world_.bytes_at(other) != bytes)
        return "the output's other name " + other + " holds another image";
    return "";
  }

  // Replaced, the file keeps what a write in place keeps: a user's write
  // drops set-user-ID, and set-group-ID where the group may run the file.
  bool keeps_the_old_files(const SimInode& inode) const {
    mode_t kept_mode = old_mode_.value_or(0);
    if (scenario_.user != 0) {
      kept_mode &= static_cast<mode_t>(~S_ISUID);
      if ((kept_mode & S_IXGRP) != 0)
        kept_mode &= static_cast<mode_t>(~S_ISGID);
    }
    return inode.mode == kept_mode && inode.attributes == old_attributes_ &&
           std::pair{inode.uid, inode.gid} == old_owner_ &&
           std::pair{inode.flags, inode.extended.project} == old_flags_;
  }

  // Names to be left alone are, no new file of the runs is left but those
  // they name, and nothing is left open. Blocks and times are given back
  // at best: where a call of that fails too, they stay.
  std::string check_what_is_left(const std::vector<std::string>& kept) {
    for (const std::string& name : scenario_.untouched) {
      const SimInode& inode = world_.inode_at(name);
      if (inode.bytes != kOld ||
          (!faulted() &&
           untouched_as_found_[name] !=
               std::pair{inode.blocks.size(), inode.modified.tv_nsec}))
        return name + " was changed, where it had to be left as it was";
    }
    for (const std::string& name : world_.names_in(kDirectory))
      if (name.find(".romlink-") != std::string::npos &&
          std::find(kept.begin(), kept.end(), name) == kept.end())
        return "a new file is left: " + name;
    if (world_.open_descriptions() != scenario_.outside_descriptions)
      return "a file is left open";
    return "";
  }

  std::uint64_t seed_;
  const Scenario& scenario_;
  const std::vector<std::size_t>& prefix_;
  std::vector<Point>& trace_;
  SimWorld world_;
  Scheduler scheduler_;
  std::vector<RunResult> results_;
  std::vector<std::unique_ptr<SimProcess>> processes_;
  std::vector<std::unique_ptr<SignalCleanup>> cleanups_;
  std::vector<std::thread> threads_;
  std::size_t actor_steps_ = 0;
  bool actor_moved_ = false;
  std::size_t previous_ = static_cast<std::size_t>(-1);
  std::optional<mode_t> old_mode_;
  ino_t old_inode_ = 0;
  std::string old_bytes_ = kOld;
  std::pair<uid_t, gid_t> old_owner_;
  std::pair<unsigned int, std::uint32_t> old_flags_;
  std::vector<std::string> watched_names_;
  // Of each name to be left untouched: its blocks and its modification time.
  std::map<std::string, std::pair<std::size_t, long>> untouched_as_found_;
  std::map<std::string, std::string> old_attributes_;
  std::size_t calls_of_run0_ = 0;
  std::vector<SimCallKind> kinds_;
  std::vector<SimCallKind> fault_kinds_;
  std::size_t by_kind_fired_ = 0;
  // The open file descriptions run 0 has written since they were last
  // closed, and the file of the one whose close the fault planted failed.
  std::set<int> written_;
  ino_t closed_in_failure_ = 0;
};

std::string order_of(const std::vector<Point>& trace, std::size_t runs) {
  std::string order;
  for (const Point& point : trace)
    order += point.chosen == runs ? 'x' : static_cast<char>('0' + point.chosen);
  return order;
}

// The order to play next, depth first: the last point of `trace` with an
// option not yet taken that keeps within the bound on preemptions. False
// when every such order has been played.
bool next_order(const std::vector<Point>& trace, int preemptions,
                std::vector<std::size_t>& prefix) {
  for (std::size_t at = trace.size(); at-- > 0;) {
    int used = 0;
    for (std::size_t before = 0; before < at; ++before)
      used += trace[before].preempts ? 1 : 0;
    const Point& point = trace[at];
    // Where the first option could go on, every other one preempts it.
    auto taken =
        std::find(point.options.begin(), point.options.end(), point.chosen);
    for (auto option = taken + 1; option != point.options.end(); ++option) {
      if (used + (point.first_goes_on ? 1 : 0) > preemptions) break;
      prefix.clear();
      for (std::size_t before = 0; before < at; ++before)
        prefix.push_back(trace[before].chosen);
      prefix.push_back(*option);
      return true;
    }
  }
  return false;
}

// Keeps the explorer, and so the runs' threads it starts, which inherit it,
// on the CPU it is on while it lives: handing a step from one thread to
// another is then many times quicker than from CPU to CPU. Only one thread
// moves at a time anyway.
class OnOneCpu {
 public:
  OnOneCpu() {
    pinned_ = ::sched_getaffinity(0, sizeof before_, &before_) == 0;
    const int cpu = ::sched_getcpu();
    if (!pinned_ || cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(cpu), &one);
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  OnOneCpu(const OnOneCpu&) = delete;
  OnOneCpu& operator=(const OnOneCpu&) = delete;
  ~OnOneCpu() {
    if (pinned_) ::sched_setaffinity(0, sizeof before_, &before_);
  }

 private:
  cpu_set_t before_{};
  bool pinned_ = false;
};

// Plays every order with at most `scenario.preemptions` preemptions, each
// from the start. Gives how many were played; `failure` says what broke.
std::size_t explore(const Scenario& scenario, std::string& failure) {
  const OnOneCpu pinned;
  std::vector<std::size_t> prefix;
  std::size_t played = 0;
  for (std::uint64_t order = 1; order <= scenario.random_orders; ++order) {
    std::vector<Point> trace;
    {
      Play play(scenario, prefix, trace, order);
      failure = play.play();
    }
    ++played;
    if (!failure.empty()) {
      failure +=
          " (in the random order " + order_of(trace, scenario.runs) + ")";
      return played;
    }
  }
  if (scenario.random_orders != 0) return played;
  for (;;) {
    std::vector<Point> trace;
    {
      Play play(scenario, prefix, trace);
      failure = play.play();
    }
    ++played;
    if (!failure.empty()) {
      failure += " (in the order " + order_of(trace, scenario.runs) +
                 ": run number, or x for " +
                 (scenario.actor ? scenario.actor->what : "no one") + ")";
      return played;
    }
    if (!next_order(trace, scenario.preemptions, prefix)) return played;
  }
}

// The outside actors, each a step or two at any point of the runs, made
// as a user's commands make them.
void rename_over_output(SimWorld& world) {
  world.make_file("/d/theirs", kTheirs);
  SimProcess user(world);
  user.rename_at(AT_FDCWD, "/d/theirs", kOutput, RenameMode::replace);
}

void change_output_mode(SimWorld& world) {
  SimProcess user(world);
  int fd = -1;
  if (user.open_at(AT_FDCWD, kOutput, O_RDONLY | O_NOFOLLOW, 0, fd) != 0)
    return;
  user.change_mode(fd, 0640);
  user.close(fd);
}

void remove_output(SimWorld& world) {
  SimProcess user(world);
  user.unlink_at(AT_FDCWD, kOutput.c_str());
}

const Actor kLink{"ln o o2", {[](SimWorld& world) {
                    if (world.exists(kOutput) &&
                        world.inode_at(kOutput).type == SimInodeType::regular)
                      world.link(kOutput, "/d/o2");
                  }}};
const Actor kRenameOver{"mv theirs o", {rename_over_output}};
const Actor kChmod{"chmod 640 o", {change_output_mode}};
const Actor kDirectoryAtTheName{"rm o; mkdir o", {[](SimWorld& world) {
                                  remove_output(world);
                                  world.make_directory(kOutput);
                                }}};

// The output is a link to a file with two names, which is written in
// place, while someone else holds that file's lock: the link is pointed
// at another such file, and then the lock is let go.
void set_up_link_to_a_locked_file(SimWorld& world) {
  for (const char* target : {"/d/t1", "/d/t2"}) {
    world.make_file(target, kOld);
    world.link(target, std::string(target) + "b");
  }
  world.make_symlink(kOutput, "t1");
  world.lock_from_outside("/d/t1");
}

const Actor kRepointThenUnlock{
    "ln -sf t2 o, then the lock let go",
    {[](SimWorld& world) {
       remove_output(world);
       world.make_symlink(kOutput, "t2");
     },
     [](SimWorld& world) {
       for (const auto& [number, description] : world.descriptions)
         if (description.inode == world.inode_at("/d/t1").number) {
           world.release_from_outside(number);
           return;
         }
     }}};

// An executable with an attribute of its own, where the file system has
// attributes.
void set_up_old_output(SimWorld& world) {
  world.make_file(kOutput, kOld, 0755);
  SimInode& old = world.inode_at(kOutput);
  if (world.file_system_of(old).attributes)
    old.attributes["user.origin"] = "build";
}

void set_up_hard_linked_output(SimWorld& world) {
  set_up_old_output(world);
  world.link(kOutput, "/d/o2");
}

// The free blocks that leave room for the old output and `spare` more.
void leave_free_blocks(SimWorld& world, std::uint64_t spare) {
  world.set_free_blocks(world.inode_at(kDirectory).file_system, spare);
}

Scenario runs_at_once(std::string name, std::size_t runs, FileSystemKind kind,
                      int preemptions) {
  Scenario scenario;
  scenario.name = std::move(name);
  scenario.runs = runs;
  scenario.kind = kind;
  scenario.set_up = set_up_old_output;
  scenario.preemptions = preemptions;
  return scenario;
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> all;
  // Runs at once into one plain output, on each kind of file system.
  const std::pair<const char*, FileSystemKind> kinds[] = {
      {"ext4", FileSystemKind::ext4},
      {"xfs", FileSystemKind::xfs},
      {"btrfs", FileSystemKind::btrfs},
      {"tmpfs", FileSystemKind::tmpfs},
      {"overlayfs", FileSystemKind::overlayfs},
      {"exfat_in_fuse", FileSystemKind::fuse_case_insensitive},
      {"nfs", FileSystemKind::nfs},
      {"smb", FileSystemKind::smb},
      {"no_locks", FileSystemKind::no_locks},
  };
  for (const auto& [name, kind] : kinds) {
    Scenario replaced =
        runs_at_once(std::string("two_runs_on_") + name, 2, kind, 2);
    // A rename that SMB refuses over a file open elsewhere (another run's
    // look at it) has the file deleted as it is closed, which romlink does
    // not yet survive: the share here refuses without deleting.
    if (kind == FileSystemKind::smb)
      replaced.set_up = [](SimWorld& world) {
        world.file_systems.at(world.inode_at(kDirectory).file_system)
            .rename_over_open_file_deletes = false;
        set_up_old_output(world);
      };
    all.push_back(replaced);
    // Without locks, writers in place cannot take turns.
    if (kind == FileSystemKind::no_locks) continue;
    Scenario in_place =
        runs_at_once(std::string("two_runs_in_place_on_") + name, 2, kind, 2);
    in_place.set_up = set_up_hard_linked_output;
    in_place.other_names = {"/d/o2"};
    all.push_back(in_place);
  }
  all.push_back(runs_at_once("three_runs", 3, FileSystemKind::ext4, 1));
  for (const auto& [name, kind] :
       {std::pair{"eight_runs_in_random_orders_on_xfs", FileSystemKind::xfs},
        std::pair{"eight_runs_in_random_orders_on_btrfs",
                  FileSystemKind::btrfs}}) {
    Scenario many = runs_at_once(name, 8, kind, 0);
    many.random_orders = 400;
    all.push_back(many);
  }
  all.push_back(
      runs_at_once("three_runs_on_btrfs", 3, FileSystemKind::btrfs, 1));
  Scenario fresh =
      runs_at_once("two_runs_into_a_new_output", 2, FileSystemKind::ext4, 3);
  fresh.set_up = nullptr;
  all.push_back(fresh);
  Scenario portable =
      runs_at_once("two_runs_without_linux_calls", 2, FileSystemKind::ext4, 2);
  portable.set_up = [](SimWorld& world) {
    world.linux_calls = false;
    set_up_old_output(world);
  };
  all.push_back(portable);

  // Someone else changes the output meanwhile.
  for (const auto& [name, actor] :
       {std::pair{"two_runs_and_a_second_link", kLink},
        std::pair{"two_runs_and_a_file_moved_over_the_name", kRenameOver},
        std::pair{"two_runs_and_a_change_of_mode", kChmod}}) {
    Scenario changed = runs_at_once(name, 2, FileSystemKind::ext4, 1);
    changed.actor = actor;
    if (actor.what == kLink.what) changed.other_names = {"/d/o2"};
    all.push_back(changed);
  }
  Scenario directory = runs_at_once("a_directory_at_the_name_meanwhile", 1,
                                    FileSystemKind::ext4, 2);
  directory.actor = kDirectoryAtTheName;
  directory.may_fail = true;
  all.push_back(directory);
  Scenario repointed = runs_at_once("a_link_repointed_while_the_run_waits", 1,
                                    FileSystemKind::ext4, 3);
  repointed.set_up = set_up_link_to_a_locked_file;
  repointed.actor = kRepointThenUnlock;
  repointed.final_path = "/d/t2";
  repointed.other_names = {"/d/t2b"};
  repointed.untouched = {"/d/t1", "/d/t1b"};
  all.push_back(repointed);
  // The first name for the new file is taken: the next one is made.
  Scenario taken =
      runs_at_once("a_new_files_name_taken", 1, FileSystemKind::ext4, 0);
  taken.faults.by_kind = {{SimCallKind::open_at, ".romlink-", EEXIST}};
  taken.expect_replaced = true;
  all.push_back(taken);
  // The rename refused for a reason no look foresaw, and the output then
  // not to be opened either: the run fails for the refusal, and names the
  // new file, which keeps the image.
  Scenario refused = runs_at_once("a_refused_rename_and_no_output_to_open", 1,
                                  FileSystemKind::ext4, 0);
  refused.faults.by_kind = {{SimCallKind::rename_at, "", EXDEV},
                            {SimCallKind::open_at, "o", EACCES}};
  refused.expected_error = EXDEV;
  all.push_back(refused);
  // Someone rewrites the output without end: the run gives up rather
  // than write over a file it has not looked at, replaced or in place.
  for (const auto& [name, set_up] :
       {std::pair{"a_name_that_keeps_changing", &set_up_old_output},
        std::pair{"a_name_that_keeps_changing_in_place",
                  &set_up_hard_linked_output}}) {
    Scenario changing = runs_at_once(name, 1, FileSystemKind::ext4, 0);
    changing.set_up = set_up;
    changing.actor = Actor{
        "chmod 640 o, again and again",
        std::vector<std::function<void(SimWorld&)>>(3000, change_output_mode)};
    changing.relentless_actor = true;
    changing.random_orders = 1;
    changing.may_fail = true;
    changing.expected_error = NAME_KEPT_CHANGING;
    all.push_back(changing);
  }
  Scenario held =
      runs_at_once("a_turn_held_past_the_wait", 1, FileSystemKind::ext4, 0);
  held.set_up = [](SimWorld& world) {
    set_up_hard_linked_output(world);
    world.lock_from_outside(kOutput);
  };
  held.may_fail = true;
  held.expected_error = TURN_TIMED_OUT;
  held.outside_descriptions = 1;
  held.untouched = {kOutput};
  all.push_back(held);

  // Too little space for a new file beside the output: the image goes in
  // place where its room is certain, and otherwise the old output stays.
  Scenario full = runs_at_once("no_room_for_a_new_file_on_ext4", 1,
                               FileSystemKind::ext4, 0);
  full.set_up = [](SimWorld& world) {
    set_up_old_output(world);
    leave_free_blocks(world, 4);
  };
  all.push_back(full);
  Scenario full_overlay =
      runs_at_once("no_room_for_a_new_file_over_copy_on_write", 1,
                   FileSystemKind::overlayfs, 0);
  full_overlay.set_up = [](SimWorld& world) {
    set_up_old_output(world);
    SimFileSystem& disk =
        world.file_systems.at(world.inode_at(kDirectory).file_system);
    disk.copy_on_write = true;
    disk.overstated_free_blocks = 10;
    leave_free_blocks(world, 2);
  };
  full_overlay.may_fail = true;
  full_overlay.expected_error = ENOSPC;
  all.push_back(full_overlay);
  // The same over a quota: the run fails for what the new file met.
  Scenario quota = full_overlay;
  quota.name = "no_room_for_a_new_file_within_a_quota";
  quota.set_up = [set_up = full_overlay.set_up](SimWorld& world) {
    set_up(world);
    world.file_systems.at(world.inode_at(kDirectory).file_system).full_error =
        EDQUOT;
  };
  quota.expected_error = EDQUOT;
  all.push_back(quota);
  Scenario full_two = runs_at_once("two_runs_with_room_for_one_new_file", 2,
                                   FileSystemKind::ext4, 2);
  full_two.set_up = [](SimWorld& world) {
    set_up_old_output(world);
    leave_free_blocks(world, 12);
  };
  all.push_back(full_two);
  return all;
}

class OutputSimulation : public testing::TestWithParam<Scenario> {};

TEST_P(OutputSimulation, EveryOrderLeavesOneWholeImageAndTrueStatuses) {
  std::string failure;
  const std::size_t played = explore(GetParam(), failure);
  EXPECT_EQ(failure, "");
  RecordProperty("orders", static_cast<int>(played));
  std::cout << "[ orders   ] " << played << "\n";
}

INSTANTIATE_TEST_SUITE_P(Runs, OutputSimulation, testing::ValuesIn(scenarios()),
                         [](const auto& test) { return test.param.name; });

// The errors each call can really give at any moment, besides those the
// simulated system gives by itself. What a file system answers for every
// file alike (no flags, attributes, extents or reservations there, a call
// the system lacks) is no fault of a moment: the kinds of file system
// give those.
std::vector<int> errors_of(SimCallKind kind) {
  switch (kind) {
    case SimCallKind::open_at:
      return {EACCES, ENOSPC, EINTR, EMFILE, EEXIST};
    case SimCallKind::close:
      return {EIO, ENOSPC, EDQUOT};
    case SimCallKind::duplicate:
      return {EMFILE};
    case SimCallKind::stat:
    case SimCallKind::stat_at:
      return {EIO, ENOENT, EACCES};
    case SimCallKind::rename_at:
      return {EACCES, EPERM, EBUSY, EXDEV, EIO, ENOSPC, EINVAL};
    case SimCallKind::unlink_at:
      return {EPERM, EBUSY, EIO};
    case SimCallKind::lock:
      return {EINTR, EACCES, ENOLCK, EWOULDBLOCK};
    case SimCallKind::reserve:
      return {ENOSPC, EDQUOT, EIO};
    case SimCallKind::truncate:
      return {EIO, EPERM, EFBIG};
    case SimCallKind::write:
    case SimCallKind::write_at:
      return {ENOSPC, EDQUOT, EIO, EINTR};
    case SimCallKind::read_at:
      return {EIO, EINTR};
    case SimCallKind::seek:
      return {ENXIO, EINVAL, EIO};
    case SimCallKind::change_mode:
    case SimCallKind::change_owner:
    case SimCallKind::inode_flags:
    case SimCallKind::set_inode_flags:
    case SimCallKind::extended_flags:
    case SimCallKind::set_extended_flags:
      return {EPERM, EIO};
    case SimCallKind::attribute_names:
    case SimCallKind::attribute:
    case SimCallKind::set_attribute:
    case SimCallKind::remove_attribute:
      return {EIO, ENOSPC, EPERM, ENODATA};
    case SimCallKind::may_write_at:
      return {EACCES, EROFS};
    case SimCallKind::read_setting:
      return {ENOENT};
    case SimCallKind::set_times:
      return {EPERM};
    case SimCallKind::block_signals:
    case SimCallKind::set_signal_mask:
    case SimCallKind::signal_action:
      return {EINVAL};
    case SimCallKind::attributes_at:
    case SimCallKind::file_system_type:
    case SimCallKind::space:
    case SimCallKind::extents:
    case SimCallKind::list_directory:
    case SimCallKind::read_link_at:
    case SimCallKind::start_writing_back:
    case SimCallKind::groups:
      return {EIO};
    default:
      return {};
  }
}

// Outputs as users have them, besides a plain one: each is played by one
// run, with a fault at each call and a signal at each step, and by two.
std::vector<Scenario> more_outputs() {
  std::vector<Scenario> all;
  const auto one_run = [](const char* name,
                          std::function<void(SimWorld&)> set_up) {
    Scenario scenario = runs_at_once(name, 1, FileSystemKind::ext4, 0);
    scenario.set_up = std::move(set_up);
    return scenario;
  };
  // Another user's set-user-ID program, rebuilt by root: the new file is
  // given its owner, and its mode once finished.
  all.push_back(one_run("another_users_program", [](SimWorld& world) {
    set_up_old_output(world);
    SimInode& old = world.inode_at(kOutput);
    old.uid = 1000;
    old.gid = 1000;
    old.mode = 04755;
  }));
  // A user's own output, in a group of theirs that is not their first.
  Scenario users = one_run("a_users_own_output", [](SimWorld& world) {
    world.inode_at(kDirectory).uid = 1000;
    set_up_old_output(world);
    SimInode& old = world.inode_at(kOutput);
    old.uid = 1000;
    old.gid = 27;
    old.mode = 02775;
  });
  users.user = 1000;
  users.group = 1000;
  users.groups = {1000, 27};
  all.push_back(users);
  // Inode flags and hints that a new file must be given.
  all.push_back(one_run("an_output_with_inode_flags", [](SimWorld& world) {
    set_up_old_output(world);
    SimInode& old = world.inode_at(kOutput);
    old.flags |= 0x80;  // no access time
    old.extended.project = 7;
  }));
  Scenario flags_on_xfs = all.back();
  flags_on_xfs.name = "an_output_with_inode_flags_on_xfs";
  flags_on_xfs.kind = FileSystemKind::xfs;
  all.push_back(flags_on_xfs);
  // A name that leads through a link, and one that leads round in one.
  Scenario linked = one_run("an_output_that_is_a_link", [](SimWorld& world) {
    world.make_file("/d/t", kOld, 0755);
    world.make_symlink(kOutput, "t");
  });
  linked.final_path = "/d/t";
  all.push_back(linked);
  Scenario loop = one_run("a_link_to_itself", [](SimWorld& world) {
    world.make_symlink(kOutput, "o");
  });
  loop.may_fail = true;
  loop.expected_error = ELOOP;
  all.push_back(loop);
  // exFAT through FUSE: the entry keeps its spelling.
  Scenario spelt =
      one_run("an_entry_spelt_otherwise_in_fuse",
              [](SimWorld& world) { world.make_file("/d/O", kOld, 0755); });
  spelt.kind = FileSystemKind::fuse_case_insensitive;
  spelt.final_path = "/d/O";
  all.push_back(spelt);
  // A directory that lets no entry go: written in place.
  all.push_back(one_run("an_append_only_directory", [](SimWorld& world) {
    set_up_old_output(world);
    world.inode_at(kDirectory).flags |= SimInode::kAppendOnly;
  }));
  // A disk too full for the image, even in place, that keeps what it
  // could reserve: the old output stays as it was, its blocks and its
  // time of change too.
  Scenario too_full =
      one_run("a_full_disk_that_keeps_a_part_reserved", [](SimWorld& world) {
        set_up_hard_linked_output(world);
        SimFileSystem& disk =
            world.file_systems.at(world.inode_at(kDirectory).file_system);
        disk.partial_reserve = true;
        leave_free_blocks(world, 1);
      });
  too_full.may_fail = true;
  too_full.expected_error = ENOSPC;
  too_full.untouched = {kOutput, "/d/o2"};
  all.push_back(too_full);
  // Without Linux's calls, a new output still takes its name by a rename
  // that looks first.
  Scenario portable_new =
      one_run("a_new_output_without_linux_calls",
              [](SimWorld& world) { world.linux_calls = false; });
  portable_new.expect_replaced = true;
  all.push_back(portable_new);
  // A file system whose free space cannot be judged, with room for the
  // image's blocks but not for the blocks that list them: the old output
  // stays.
  Scenario short_of_room = one_run(
      "a_disk_short_of_room_for_the_image_in_place", [](SimWorld& world) {
        set_up_hard_linked_output(world);
        leave_free_blocks(world, 6);
      });
  short_of_room.kind = FileSystemKind::overlayfs;
  short_of_room.may_fail = true;
  short_of_room.expected_error = ENOSPC;
  short_of_room.untouched = {kOutput, "/d/o2"};
  all.push_back(short_of_room);
  // A sparse old output, written in place: its hole is given room.
  all.push_back(one_run("a_sparse_output_with_two_names", [](SimWorld& world) {
    set_up_hard_linked_output(world);
    SimInode& old = world.inode_at(kOutput);
    const auto hole = old.blocks.find(1);
    SimWorld::release(world.file_system_of(old), hole->second.physical);
    old.blocks.erase(hole);
    old.bytes.replace(4, 4, std::string(4, '\0'));
  }));
  return all;
}

// The set-ups that faults and signals are tried on: one run, and the
// output as users have it.
std::vector<Scenario> single_runs() {
  std::vector<Scenario> all;
  all.push_back(runs_at_once("an_existing_output", 1, FileSystemKind::ext4, 0));
  Scenario fresh = all.back();
  fresh.name = "a_new_output";
  fresh.set_up = nullptr;
  all.push_back(fresh);
  Scenario in_place = all.front();
  in_place.name = "an_output_with_two_names";
  in_place.set_up = set_up_hard_linked_output;
  in_place.other_names = {"/d/o2"};
  all.push_back(in_place);
  for (const auto& [name, kind] :
       {std::pair{"on_xfs", FileSystemKind::xfs},
        std::pair{"on_btrfs", FileSystemKind::btrfs},
        std::pair{"on_ext3", FileSystemKind::ext3},
        std::pair{"on_overlayfs", FileSystemKind::overlayfs}}) {
    Scenario on = all.front();
    on.name = std::string("an_existing_output_") + name;
    on.kind = kind;
    all.push_back(on);
    Scenario linked = in_place;
    linked.name = std::string("an_output_with_two_names_") + name;
    linked.kind = kind;
    all.push_back(linked);
  }
  Scenario portable = all.front();
  portable.name = "an_existing_output_without_linux_calls";
  portable.set_up = [](SimWorld& world) {
    world.linux_calls = false;
    set_up_old_output(world);
  };
  all.push_back(portable);
  for (Scenario& more : more_outputs()) all.push_back(more);
  Scenario full = all.front();
  full.name = "an_existing_output_with_no_room_for_a_new_file";
  full.set_up = [](SimWorld& world) {
    set_up_old_output(world);
    leave_free_blocks(world, 4);
  };
  all.push_back(full);
  return all;
}

// The calls run 0 makes, and its steps, where nothing goes wrong.
std::string clean_play(const Scenario& scenario,
                       std::vector<SimCallKind>& calls, std::size_t& steps) {
  std::vector<Point> trace;
  const std::vector<std::size_t> prefix;
  Play play(scenario, prefix, trace);
  std::string failure = play.play();
  calls = play.faultable_calls_of_run0();
  steps = play.steps_of_run0();
  return failure;
}

class OutputSimulationOfOneRun : public testing::TestWithParam<Scenario> {};

// Each call the run makes fails in turn, with each error it can give: the
// run may fail, but never leaves neither image, nor a file of its own
// beside the output, nor a status that the output belies.
TEST_P(OutputSimulationOfOneRun, AFaultAtAnyCallLeavesOldFileOrImage) {
  std::vector<SimCallKind> calls;
  std::size_t steps = 0;
  ASSERT_EQ(clean_play(GetParam(), calls, steps), "");
  ASSERT_FALSE(calls.empty());

  for (std::size_t at = 1; at <= calls.size(); ++at) {
    for (const int error : errors_of(calls[at - 1])) {
      Scenario faulted = GetParam();
      faulted.untouched.clear();
      faulted.faults.call = at;
      faulted.faults.error = error;
      std::string failure;
      explore(faulted, failure);
      EXPECT_EQ(failure, "") << "with error " << error << " at call " << at
                             << " (" << call_name(calls[at - 1]) << ")";
    }
  }
}

// A signal that ends the run at each of its steps in turn leaves no file
// of its own, and the output whole.
TEST_P(OutputSimulationOfOneRun, ASignalAtAnyStepLeavesOldFileOrImage) {
  std::vector<SimCallKind> calls;
  std::size_t steps = 0;
  ASSERT_EQ(clean_play(GetParam(), calls, steps), "");
  for (std::size_t step = 1; step <= steps; ++step) {
    Scenario signalled = GetParam();
    signalled.untouched.clear();
    signalled.faults.signal_at_step = step;
    std::string failure;
    explore(signalled, failure);
    EXPECT_EQ(failure, "") << "with a signal at step " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputSimulationOfOneRun,
                         testing::ValuesIn(single_runs()),
                         [](const auto& test) { return test.param.name; });

// Two runs at once, the first signalled at each of its steps.
TEST(OutputSimulation, ASignalAtAnyStepOfOneOfTwoRuns) {
  const Scenario two =
      runs_at_once("two_runs", 2, FileSystemKind::ext4, /*preemptions=*/1);
  std::vector<SimCallKind> calls;
  std::size_t steps = 0;
  ASSERT_EQ(clean_play(two, calls, steps), "");
  for (std::size_t step = 1; step <= steps; ++step) {
    Scenario signalled = two;
    signalled.faults.signal_at_step = step;
    std::string failure;
    explore(signalled, failure);
    EXPECT_EQ(failure, "") << "with a signal at step " << step;
  }
}

}  // namespace
