// Runs of OutputFile's machine over a model of one system's steps (the
// OutputSystem and Replacement a system gives it), on every system the
// tool builds for: several runs writing one output, and an outside actor
// (ln, mv, chmod) changing it, their steps taken in every order up to a
// bound on preemptions, each order replayed from the start. (The POSIX
// steps themselves are played over a simulated system by
// posix/output_simulation_test.cc.) After every step the output's name must
// hold the old file or one run's image, whole (or a file that a run is writing
// in place in its turn); at the end every name of the output holds one run's
// image and nothing else of the runs is left. Faults (no space at a
// write, a refused rename, a share that deletes the old file as it
// refuses, a signal at any step) are steps of the simulation too.
//
// Each run is a thread of its own, but only one moves at a time: every
// call it makes of the simulated system first waits for the scheduler to
// pick it, so an order of steps gives the same run every time.

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/output_file.h"
#include "platform/output_system.h"

namespace {

const std::string kOutput = "o";
// What an outside actor puts at the output's name.
const std::string kTheirs = "theirs";

struct Inode {
  std::string bytes;
  int links = 0;
  int change = 0;   // the change time: moved on by every change
  int holder = -1;  // the open file that holds the turn
};

struct OpenFile {
  int inode = -1;
  std::size_t run = 0;
  std::size_t position = 0;
  bool holds_turn = false;
};

// A fault a scenario plants.
struct Faults {
  int no_space_at_write = 0;  // the Nth write into a new file, from 1; 0: none
  bool no_space_always = false;     // every write into a new file
  bool rename_refused = false;      // the first rename over the output
  bool deleted_in_refusal = false;  // ...and the old file is gone with it
  // The directory is made append-only as the first run renames: no rename
  // takes place, and no file can be removed.
  bool append_only_at_rename = false;
  int kill_run0_at_step = -1;  // a signal ends run 0 at its Nth step
};

// One directory, its files, and the open files of every run.
struct World {
  std::map<std::string, int> names;
  std::vector<Inode> inodes;
  std::map<int, OpenFile> files;
  int next_fd = 3;
  int clock = 0;
  int new_file_writes = 0;
  Faults faults;
  bool output_deleted_pending = false;  // opens of the output fail
  std::vector<std::string> noted;       // per run: a signal removes this
  int last_placed = 0;  // the clock when a run last finished its output
  int actor_moved = 0;  // the clock when the actor moved

  int make_inode(std::string bytes) {
    inodes.push_back({std::move(bytes), 0, ++clock, -1});
    return static_cast<int>(inodes.size()) - 1;
  }
  void link(const std::string& name, int inode) {
    unlink(name);
    names[name] = inode;
    ++inodes[static_cast<std::size_t>(inode)].links;
    inodes[static_cast<std::size_t>(inode)].change = ++clock;
  }
  void unlink(const std::string& name) {
    auto found = names.find(name);
    if (found == names.end()) return;
    Inode& inode = inodes[static_cast<std::size_t>(found->second)];
    --inode.links;
    inode.change = ++clock;
    names.erase(found);
  }
  Inode& at(int fd) {
    return inodes[static_cast<std::size_t>(files.at(fd).inode)];
  }
  int open(int inode, std::size_t run) {
    files[next_fd] = {inode, run, 0, false};
    return next_fd++;
  }
  void close(int fd) {
    const OpenFile& file = files.at(fd);
    if (file.holds_turn) at(fd).holder = -1;
    files.erase(fd);
  }
};

// Ends a run's thread where a signal would have ended the process.
struct Killed {};

// Lets one run move at a time, in the order the exploration chooses.
class Scheduler {
 public:
  explicit Scheduler(std::size_t runs) : state_(runs, State::starting) {}

  // Called by run `run` before each step: waits to be picked, and says
  // whether to take the step. `may_go`, read while every run waits, says
  // whether the step can be taken now. A run that a signal ends takes no
  // step more: the first one it is picked for throws Killed, once `on_kill`
  // has done what the signal's handler and the process's end do, and the
  // calls of its clean-up on the way out are refused.
  bool step(std::size_t run, std::function<bool()> may_go = nullptr) {
    std::unique_lock lock(mutex_);
    if (state_[run] == State::killed) return false;
    guard_[run] = std::move(may_go);
    state_[run] = State::waiting;
    changed_.notify_all();
    changed_.wait(lock, [&] { return granted_ == run; });
    granted_ = kNone;
    state_[run] = State::moving;
    ++steps_[run];
    if (run == 0 && kill_at_ == static_cast<int>(steps_[run])) {
      on_kill();
      state_[run] = State::killed;
      changed_.notify_all();
      throw Killed{};
    }
    return true;
  }
  void finished(std::size_t run) {
    std::lock_guard lock(mutex_);
    if (state_[run] != State::killed) state_[run] = State::done;
    changed_.notify_all();
  }
  void kill_at(int step, std::function<void()> kill) {
    kill_at_ = step;
    on_kill = std::move(kill);
  }
  bool was_killed(std::size_t run) {
    std::lock_guard lock(mutex_);
    return state_[run] == State::killed;
  }

  // Waits until no run moves; then the runs that may take a step.
  std::vector<std::size_t> runnable() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return granted_ == kNone &&
             std::none_of(state_.begin(), state_.end(), [](State s) {
               return s == State::moving || s == State::starting;
             });
    });
    std::vector<std::size_t> ready;
    for (std::size_t run = 0; run < state_.size(); ++run)
      if (state_[run] == State::waiting && (!guard_[run] || guard_[run]()))
        ready.push_back(run);
    return ready;
  }
  bool all_ended() {
    std::lock_guard lock(mutex_);
    return std::all_of(state_.begin(), state_.end(), [](State s) {
      return s == State::done || s == State::killed;
    });
  }
  void go(std::size_t run) {
    std::lock_guard lock(mutex_);
    granted_ = run;
    changed_.notify_all();
  }

 private:
  enum class State { starting, waiting, moving, done, killed };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<State> state_;
  std::map<std::size_t, std::function<bool()>> guard_;
  std::map<std::size_t, std::size_t> steps_;
  std::size_t granted_ = kNone;
  int kill_at_ = -1;
  std::function<void()> on_kill;
};

class SimCalls;

// The steps of replacement.h on the simulated directory.
class SimReplacement final : public Replacement {
 public:
  SimReplacement(SimCalls& calls, std::optional<int> old_inode);

  bool replaces_a_file() const override { return looked_inode_ >= 0; }
  StepResult make_file(const std::string& suffix) override;
  int file() const override { return fd_; }
  std::string file_path() const override { return temporary_; }
  StepResult match_old_file() override;
  StepResult finish_file() override;
  StepResult place() override;
  StepResult look_again() override;
  StepResult remove_file() override;
  StepResult open_in_place(int& fd) override;

 private:
  void look_at(int inode);
  bool unchanged() const;

  SimCalls& calls_;
  std::string path_{kOutput};
  // What the plan was made for: the inode (-1 for none), its links and
  // its change time.
  int looked_inode_ = -1;
  int looked_links_ = 0;
  int looked_change_ = 0;
  std::string temporary_;
  int fd_ = -1;
};

// The flow's calls for one run.
class SimCalls final : public OutputSystem {
 public:
  SimCalls(World& shared, Scheduler& order, std::size_t number)
      : world(shared), scheduler(order), run(number) {}

  bool step(std::function<bool()> may_go = nullptr) {
    return scheduler.step(run, std::move(may_go));
  }

  std::unique_ptr<Replacement> plan_replacement(
      const std::string& path) override {
    if (!step()) return nullptr;
    auto found = world.names.find(path);
    if (found == world.names.end())
      return std::make_unique<SimReplacement>(*this, std::nullopt);
    if (world.inodes[static_cast<std::size_t>(found->second)].links != 1)
      return nullptr;
    return std::make_unique<SimReplacement>(*this, found->second);
  }
  // The same for every run, so that their new files' names clash.
  std::uint64_t fresh_seed() override { return 0; }

  // Opened (created where it is not), its turn waited for, then checked
  // to be the file at the name still, unchanged.
  StepResult open_in_place(const std::string& path, int& fd) override {
    if (!step()) return {Step::failed, EINTR};
    const std::string& name = path;
    if (name == kOutput && world.output_deleted_pending)
      return {Step::failed, ENOENT};
    if (!world.names.contains(name)) world.link(name, world.make_inode(""));
    const int inode = world.names[name];
    const int change = world.inodes[static_cast<std::size_t>(inode)].change;
    fd = world.open(inode, run);
    if (!step([this, inode] {
          return world.inodes[static_cast<std::size_t>(inode)].holder < 0;
        }))
      return {Step::failed, EINTR};
    world.inodes[static_cast<std::size_t>(inode)].holder = fd;
    world.files[fd].holds_turn = true;
    if (!step()) return {Step::failed, EINTR};
    auto found = world.names.find(name);
    if (found != world.names.end() && found->second == inode &&
        world.inodes[static_cast<std::size_t>(inode)].change == change)
      return {};
    world.close(fd);
    fd = -1;
    return {Step::changed, 0};
  }
  StepResult reserve_space(int /*fd*/, std::uint64_t /*size*/,
                           bool /*only_if_certain*/) override {
    return step() ? StepResult{} : StepResult{Step::failed, EINTR};
  }
  StepResult finish_in_place(int fd, std::uint64_t size) override {
    if (!step()) return {Step::failed, EINTR};
    Inode& inode = world.at(fd);
    inode.bytes.resize(size);
    inode.change = ++world.clock;
    world.last_placed = world.clock;
    return {};
  }
  StepResult close_file(int fd) override {
    if (!step()) return {Step::failed, EINTR};
    world.close(fd);
    return {};
  }
  bool is_out_of_space(int error) override { return error == ENOSPC; }

  int write(int fd, const std::string& bytes) {
    if (!step()) return EINTR;
    OpenFile& file = world.files.at(fd);
    Inode& inode = world.at(fd);
    const bool new_file = !file.holds_turn;
    if (new_file) {
      ++world.new_file_writes;
      if (world.faults.no_space_always ||
          world.new_file_writes == world.faults.no_space_at_write)
        return ENOSPC;
    }
    if (inode.bytes.size() < file.position + bytes.size())
      inode.bytes.resize(file.position + bytes.size());
    inode.bytes.replace(file.position, bytes.size(), bytes);
    file.position += bytes.size();
    inode.change = ++world.clock;
    return 0;
  }

  World& world;
  Scheduler& scheduler;
  std::size_t run;
};

SimReplacement::SimReplacement(SimCalls& calls, std::optional<int> old_inode)
    : calls_(calls) {
  if (old_inode) look_at(*old_inode);
}

void SimReplacement::look_at(int inode) {
  const Inode& looked = calls_.world.inodes[static_cast<std::size_t>(inode)];
  looked_inode_ = inode;
  looked_links_ = looked.links;
  looked_change_ = looked.change;
}

bool SimReplacement::unchanged() const {
  auto found = calls_.world.names.find(kOutput);
  if (found == calls_.world.names.end() || found->second != looked_inode_)
    return false;
  const Inode& inode =
      calls_.world.inodes[static_cast<std::size_t>(found->second)];
  return inode.links == looked_links_ && inode.change == looked_change_;
}

StepResult SimReplacement::make_file(const std::string& suffix) {
  if (!calls_.step()) return {Step::failed, EINTR};
  const std::string name = kOutput + suffix;
  if (calls_.world.names.contains(name)) return {Step::failed, EEXIST};
  calls_.world.link(name, calls_.world.make_inode(""));
  fd_ = calls_.world.open(calls_.world.names[name], calls_.run);
  temporary_ = name;
  calls_.world.noted[calls_.run] = name;
  return {};
}

StepResult SimReplacement::match_old_file() {
  if (!calls_.step()) return {Step::in_place, 0};
  if (!replaces_a_file()) return {};
  return {unchanged() ? Step::done : Step::changed, 0};
}

StepResult SimReplacement::finish_file() {
  if (!calls_.step()) return {Step::failed, EINTR};
  calls_.world.close(std::exchange(fd_, -1));
  return {};
}

StepResult SimReplacement::place() {
  if (!calls_.step()) return {Step::failed, EINTR};
  World& world = calls_.world;
  if (world.faults.append_only_at_rename) return {Step::failed, EPERM};
  if (!replaces_a_file()) {
    if (world.names.contains(kOutput)) return {Step::changed, 0};
  } else {
    if (!unchanged()) return {Step::changed, 0};
    if (world.faults.rename_refused) {
      world.faults.rename_refused = false;
      if (world.faults.deleted_in_refusal) {
        world.unlink(kOutput);
        world.output_deleted_pending = true;
      }
      return {Step::failed, EACCES};
    }
  }
  world.link(kOutput, world.names[temporary_]);
  world.unlink(temporary_);
  world.last_placed = ++world.clock;
  world.noted[calls_.run].clear();
  temporary_.clear();
  return {};
}

StepResult SimReplacement::look_again() {
  if (!calls_.step()) return {Step::in_place, 0};
  auto found = calls_.world.names.find(kOutput);
  if (found == calls_.world.names.end()) return {Step::in_place, 0};
  const Inode& inode =
      calls_.world.inodes[static_cast<std::size_t>(found->second)];
  if (inode.links != 1) return {Step::in_place, 0};
  look_at(found->second);
  return {};
}

// Closed first, as the systems' own close the new file whether or not it
// can then be removed.
StepResult SimReplacement::remove_file() {
  if (!calls_.step()) return {Step::failed, EINTR};
  if (fd_ >= 0) calls_.world.close(std::exchange(fd_, -1));
  if (calls_.world.faults.append_only_at_rename && !temporary_.empty())
    return {Step::failed, EPERM};
  if (!temporary_.empty()) calls_.world.unlink(temporary_);
  calls_.world.noted[calls_.run].clear();
  temporary_.clear();
  return {};
}

StepResult SimReplacement::open_in_place(int& fd) {
  return calls_.open_in_place(path_, fd);
}

// What happens to the output from outside the runs, as one step.
struct Actor {
  // cppcheck-suppress unusedStructMember
  const char* what;  // read through the optional that holds an actor
  std::function<void(World&)> act;
};

struct Scenario {
  const char* name;
  std::size_t runs;
  bool output_exists;
  bool second_name;  // the output has another name from the start
  std::optional<Actor> actor;
  Faults faults;
  int preemptions;  // the bound on the orders explored
};

void PrintTo(const Scenario& scenario, std::ostream* os) {
  *os << scenario.name;
}

std::string image_of(std::size_t run) {
  return std::string(6 + run, static_cast<char>('A' + run));
}

// One point of an order: the runs (and the actor) that could move, the
// default first, and which did.
struct Point {
  std::vector<std::size_t> options;
  std::size_t chosen = 0;
  bool first_goes_on = false;  // the first is the one that moved last
  bool preempts = false;       // ...and another was chosen
};

// Whether the file at the output's name is whole (the old one, or a run's
// image), or one being written in place by the holder of its turn.
std::string check_the_name(const World& world, std::size_t runs) {
  auto found = world.names.find(kOutput);
  if (found == world.names.end()) return "";
  const Inode& inode = world.inodes[static_cast<std::size_t>(found->second)];
  if (inode.holder >= 0 || inode.bytes == "old" || inode.bytes == kTheirs)
    return "";
  for (std::size_t run = 0; run < runs; ++run)
    if (inode.bytes == image_of(run)) return "";
  return "the output holds \"" + inode.bytes + "\", no whole image";
}

// The files the runs that failed name, each of which must hold its run's
// whole image: only where the old file went in a refusal may a run fail.
std::string check_the_results(const Scenario& scenario, const World& world,
                              const std::vector<OutputResult>& results,
                              const std::vector<bool>& killed,
                              std::vector<std::string>& kept) {
  for (std::size_t run = 0; run < scenario.runs; ++run) {
    const OutputResult& result = results[run];
    if (killed[run] || result.ok()) continue;
    const std::string left = result.left ? result.left->path : "";
    const bool holds_image = result.left && result.left->holds_image;
    // A directory that lets no file go keeps each run's new file, which
    // the run names, having written its image into the output instead.
    if (scenario.faults.append_only_at_rename && result.error == 0 &&
        !holds_image && world.names.contains(left)) {
      kept.push_back(left);
      continue;
    }
    if (!scenario.faults.deleted_in_refusal || !holds_image)
      return "run " + std::to_string(run) + " failed with error " +
             std::to_string(result.error);
    auto found = world.names.find(left);
    if (found == world.names.end() ||
        world.inodes[static_cast<std::size_t>(found->second)].bytes !=
            image_of(run))
      return "run " + std::to_string(run) + " names " + left +
             ", which does not hold its image";
    kept.push_back(left);
  }
  return "";
}

// What must hold once every run has ended: each either done, or killed,
// or failed with its image kept in a file it names; one image, whole,
// under every name of the output; no other file of the runs left; and
// nothing left open.
std::string check_the_end(const Scenario& scenario, const World& world,
                          const std::vector<OutputResult>& results,
                          const std::vector<bool>& killed) {
  std::vector<std::string> kept;
  if (std::string failure =
          check_the_results(scenario, world, results, killed, kept);
      !failure.empty())
    return failure;
  const bool any_done =
      std::any_of(results.begin(), results.end(),
                  [](const OutputResult& result) { return result.ok(); });
  auto output = world.names.find(kOutput);
  if (output == world.names.end()) {
    if (kept.empty() && (any_done || scenario.output_exists))
      return "the output is gone, and no image is kept";
  } else {
    const std::string& bytes =
        world.inodes[static_cast<std::size_t>(output->second)].bytes;
    bool whole = (bytes == "old" && !any_done &&
                  !scenario.faults.append_only_at_rename) ||
                 (bytes == kTheirs && world.actor_moved > world.last_placed);
    for (std::size_t run = 0; run < scenario.runs; ++run)
      whole = whole || bytes == image_of(run);
    if (!whole) return "the output ends as \"" + bytes + "\"";
  }
  for (const auto& [name, inode] : world.names) {
    if (name.find(".romlink-") != std::string::npos &&
        std::find(kept.begin(), kept.end(), name) == kept.end())
      return "a new file is left: " + name;
    if (name == "o2" && output != world.names.end() &&
        world.inodes[static_cast<std::size_t>(inode)].bytes !=
            world.inodes[static_cast<std::size_t>(output->second)].bytes)
      return "the output's other name holds another image";
  }
  return world.files.empty() ? "" : "a file is left open";
}

// One run of a scenario, in one order: the simulated file system, the
// runs' threads, and the steps taken so far.
class Play {
 public:
  Play(const Scenario& scenario, const std::vector<std::size_t>& prefix,
       std::vector<Point>& trace)
      : scenario_(scenario),
        prefix_(prefix),
        trace_(trace),
        scheduler_(scenario.runs),
        results_(scenario.runs),
        actor_done_(!scenario.actor.has_value()) {
    world_.faults = scenario.faults;
    world_.noted.resize(scenario.runs);
    if (scenario.output_exists) world_.link(kOutput, world_.make_inode("old"));
    if (scenario.second_name) world_.link("o2", world_.names[kOutput]);
    // The handler removes the noted file; the end of the process closes
    // the run's files, and lets go of its turns.
    scheduler_.kill_at(scenario.faults.kill_run0_at_step, [this] {
      if (!world_.noted[0].empty()) world_.unlink(world_.noted[0]);
      std::vector<int> open;
      for (const auto& [fd, file] : world_.files)
        if (file.run == 0) open.push_back(fd);
      for (int fd : open) world_.close(fd);
    });
    for (std::size_t run = 0; run < scenario.runs; ++run)
      calls_.push_back(std::make_unique<SimCalls>(world_, scheduler_, run));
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
    while (failure.empty() && !(scheduler_.all_ended() && actor_done_))
      failure = take_a_step();
    // On a failure, the runs still waiting are let go to their end.
    while (!scheduler_.all_ended()) {
      std::vector<std::size_t> ready = scheduler_.runnable();
      if (ready.empty()) return failure;
      scheduler_.go(ready.front());
    }
    if (!failure.empty()) return failure;
    std::vector<bool> killed(scenario_.runs);
    for (std::size_t run = 0; run < scenario_.runs; ++run)
      killed[run] = scheduler_.was_killed(run);
    return check_the_end(scenario_, world_, results_, killed);
  }

 private:
  // What each run does: romlink's writing of the output, the image in two
  // writes.
  void build(std::size_t run) {
    SimCalls& mine = *calls_[run];
    try {
      OutputFile output(mine);
      OutputResult result = output.open(kOutput, image_of(run).size());
      if (result.ok()) {
        result = output.write([&mine, run](int fd) {
          const std::string image = image_of(run);
          const int error = mine.write(fd, image.substr(0, 3));
          return error != 0 ? error : mine.write(fd, image.substr(3));
        });
      }
      if (result.ok()) result = output.keep();
      results_[run] = result;
    } catch (const Killed&) {
    }
    scheduler_.finished(run);
  }

  // The next point of the order: as the prefix says, or else the one that
  // moved last where it can go on, or else the first that can.
  std::string take_a_step() {
    const std::size_t actor = scenario_.runs;
    std::vector<std::size_t> ready = scheduler_.runnable();
    if (!actor_done_) ready.push_back(actor);
    if (ready.empty()) return "every run waits for a turn nobody gives back";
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
    point.first_goes_on = could_go_on;
    point.preempts = could_go_on && point.chosen != previous_;
    trace_.push_back(point);
    previous_ = point.chosen;
    if (point.chosen == actor) {
      scenario_.actor->act(world_);
      world_.actor_moved = ++world_.clock;
      actor_done_ = true;
    } else {
      scheduler_.go(point.chosen);
      scheduler_.runnable();
    }
    return check_the_name(world_, scenario_.runs);
  }

  const Scenario& scenario_;
  const std::vector<std::size_t>& prefix_;
  std::vector<Point>& trace_;
  World world_;
  Scheduler scheduler_;
  std::vector<OutputResult> results_;
  std::vector<std::unique_ptr<SimCalls>> calls_;
  std::vector<std::thread> threads_;
  bool actor_done_;
  std::size_t previous_ = static_cast<std::size_t>(-1);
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

// Plays every order with at most `scenario.preemptions` preemptions, each
// from the start. Gives how many were played; `failure` says what broke.
std::size_t explore(const Scenario& scenario, std::string& failure) {
  std::vector<std::size_t> prefix;
  std::size_t played = 0;
  for (;;) {
    std::vector<Point> trace;
    failure = Play(scenario, prefix, trace).play();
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

// The outside actors: each one step, at any point of the runs.
const Actor kLink{"ln o o2", [](World& world) {
                    if (world.names.contains(kOutput))
                      world.link("o2", world.names[kOutput]);
                  }};
const Actor kRenameOver{"mv other o", [](World& world) {
                          world.link(kOutput, world.make_inode(kTheirs));
                        }};
const Actor kChmod{
    "chmod o", [](World& world) {
      auto found = world.names.find(kOutput);
      if (found != world.names.end())
        world.inodes[static_cast<std::size_t>(found->second)].change =
            ++world.clock;
    }};

std::vector<Scenario> scenarios() {
  std::vector<Scenario> all = {
      {"two_runs", 2, true, false, std::nullopt, {}, 3},
      {"two_runs_into_a_new_output", 2, false, false, std::nullopt, {}, 3},
      {"three_runs", 3, true, false, std::nullopt, {}, 2},
      {"two_runs_in_place", 2, true, true, std::nullopt, {}, 3},
      {"two_runs_and_ln", 2, true, false, kLink, {}, 2},
      {"two_runs_and_mv_over_the_name", 2, true, false, kRenameOver, {}, 2},
      {"two_runs_and_chmod", 2, true, false, kChmod, {}, 2},
      {"no_space_at_the_first_write",
       2,
       true,
       false,
       std::nullopt,
       {.no_space_at_write = 1},
       2},
      {"no_space_for_any_new_file",
       2,
       true,
       false,
       std::nullopt,
       {.no_space_always = true},
       3},
      {"a_refused_rename",
       2,
       true,
       false,
       std::nullopt,
       {.rename_refused = true},
       2},
      {"a_directory_made_append_only_at_the_rename",
       2,
       true,
       false,
       std::nullopt,
       {.append_only_at_rename = true},
       2},
      {"a_share_that_deletes_the_old_file_as_it_refuses",
       1,
       true,
       false,
       std::nullopt,
       {.rename_refused = true, .deleted_in_refusal = true},
       1},
  };
  // A signal that ends run 0 at each of its steps in turn.
  static std::vector<std::string> names;
  names.clear();
  names.reserve(12);
  for (int step = 1; step <= 12; ++step)
    names.push_back("a_signal_at_step_" + std::to_string(step));
  for (int step = 1; step <= 12; ++step)
    all.push_back({names[static_cast<std::size_t>(step - 1)].c_str(),
                   2,
                   true,
                   false,
                   std::nullopt,
                   {.kill_run0_at_step = step},
                   2});
  return all;
}

class FlowSimulation : public testing::TestWithParam<Scenario> {};

TEST_P(FlowSimulation, EveryOrderLeavesOneWholeImage) {
  std::string failure;
  const std::size_t played = explore(GetParam(), failure);
  EXPECT_EQ(failure, "");
  RecordProperty("orders", static_cast<int>(played));
  std::cout << "[ orders   ] " << played << "\n";
}

INSTANTIATE_TEST_SUITE_P(Runs, FlowSimulation, testing::ValuesIn(scenarios()),
                         [](const auto& test) { return test.param.name; });

}  // namespace
