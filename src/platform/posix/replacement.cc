// The POSIX replacement (posix/replacement.h): the output's links followed
// as the system would follow them, the checks that a new file can end up
// exactly as the old one written in place, and a rename over it, all
// through the output's directory, held open from the first look at it to
// the last step, a write in place instead included.

#include "platform/posix/replacement.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/posix/attributes.h"
#include "platform/posix/in_place.h"
#include "platform/posix/replace_rules.h"
#include "platform/posix/stat_times.h"
#include "platform/posix/system_checks.h"

namespace {

// Beyond this many symbolic links, as the system itself gives up, the
// path is opened in place and the open reports the loop.
constexpr int MAX_LINK_HOPS = 40;

// A directory is held only to find names in it; where the system can, it
// is held without being opened for reading, which needs no permission to
// list it.
#if defined(O_PATH)
constexpr int HOLD_DIRECTORY = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int HOLD_DIRECTORY = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int HOLD_DIRECTORY = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

StepResult failed(int error) { return {Step::failed, error}; }

// The directory part of `path` with its final slash, or nothing for a
// name in the current directory.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(0, slash + 1);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return path;
  return path.substr(slash + 1);
}

// A directory held open, closed with its holder.
class HeldDirectory {
 public:
  HeldDirectory(SystemCalls& calls, const std::string& path) : calls_(calls) {
    if (calls.open_at(AT_FDCWD, path.empty() ? "." : path, HOLD_DIRECTORY, 0,
                      fd_) != 0)
      fd_ = -1;
  }
  HeldDirectory(HeldDirectory&& other) noexcept
      : calls_(other.calls_), fd_(std::exchange(other.fd_, -1)) {}
  HeldDirectory& operator=(HeldDirectory&&) = delete;
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;
  ~HeldDirectory() {
    if (fd_ >= 0) calls_.close(fd_);
  }

  int fd() const { return fd_; }

 private:
  SystemCalls& calls_;
  int fd_ = -1;
};

bool in_group(SystemCalls& calls, gid_t group) {
  if (group == calls.effective_group()) return true;
  std::vector<gid_t> groups;
  return calls.groups(groups) == 0 &&
         std::find(groups.begin(), groups.end(), group) != groups.end();
}

ReplaceFacts facts_about(SystemCalls& calls, int directory,
                         const std::string& name, const struct stat& file,
                         const struct stat& directory_info) {
  ReplaceFacts facts;
  facts.directory = directory_info;
  facts.file = file;
  facts.user = calls.effective_user();
  facts.user_in_file_group = in_group(calls, file.st_gid);
  facts.user_may_write = calls.may_write_at(directory, name) == 0;
  facts.directory_locked = is_locked(calls, directory, "");
  facts.file_locked = is_locked(calls, directory, name);
  facts.mount_point =
      is_mount_point(calls, directory, name, file, directory_info);
  facts.owner_unmapped = has_unmapped_owner(calls, file);
  return facts;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The same file, with the same links, and nothing about it changed since.
bool unchanged(const struct stat& now, const struct stat& then) {
  return same_file(now, then) && now.st_nlink == then.st_nlink &&
         same_time(changed_at(now), changed_at(then));
}

// The permission bits a write in place may take away: the system drops
// set-user-ID and set-group-ID where the writer may not keep them.
constexpr mode_t DROPPED_BY_WRITING = S_ISUID | S_ISGID;

// A new file beside the output, in its directory held open, which then
// takes the output's name by rename(2).
class PosixReplacement final : public Replacement {
 public:
  PosixReplacement(SystemCalls& calls, SignalCleanup& cleanup,
                   HeldDirectory directory, const std::string& path)
      : calls_(calls),
        cleanup_(cleanup),
        directory_(std::move(directory)),
        directory_path_(directory_of(path)),
        name_(name_of(path)) {}
  // A new file left behind (named to the user, or one that could not be
  // removed) is no longer one for a signal to remove.
  ~PosixReplacement() override {
    if (!temporary_name_.empty()) {
      EndingSignalsHeld held(cleanup_);
      cleanup_.forget_removal();
    }
    close_new_file();
  }

  // The old file, as it was looked at.
  void replaces(const struct stat& old_file) {
    replaces_a_file_ = true;
    old_file_ = old_file;
  }

  bool replaces_a_file() const override { return replaces_a_file_; }
  StepResult make_file(const std::string& suffix) override;
  int file() const override { return fd_; }
  std::string file_path() const override {
    return directory_path_ + temporary_name_;
  }
  StepResult match_old_file() override {
    return {replaces_a_file_ ? copy_metadata_to(fd_) : Step::done, 0};
  }
  StepResult finish_file() override;
  StepResult place() override;
  StepResult look_again() override;
  StepResult remove_file() override;
  StepResult open_in_place(int& fd) override {
    return open_in_place_at(calls_, directory_.fd(), name_, fd);
  }

 private:
  Step copy_metadata_to(int fd) const;
  bool copy_mode_to(int fd) const;
  StepResult put_in_place(bool& swapped);
  bool is_as_looked_at(const std::string& name) const;
  void close_new_file();

  SystemCalls& calls_;
  SignalCleanup& cleanup_;
  HeldDirectory directory_;
  std::string directory_path_;  // as the user would write it, for messages
  std::string name_;            // the final file's name in the directory
  std::string temporary_name_;  // the new file's; empty while there is none
  int fd_ = -1;                 // the new file, open for writing
  // The finished new file, kept open after its close to be given what a
  // changed old file has, and written back before a swap.
  int image_ = -1;
  bool replaces_a_file_ = false;
  struct stat old_file_ {};
};

// NAME.romlink-XXXXXX beside the final file: recognisably ours, and in
// the same directory, since only there can a rename replace the file. A
// new output is an executable as the umask allows, as if created in
// place; a replacement is private until it gets the old file's mode.
StepResult PosixReplacement::make_file(const std::string& suffix) {
  std::string name = name_ + suffix;
  const mode_t mode = replaces_a_file_ ? 0600 : 0777;
  EndingSignalsHeld held(cleanup_);
  if (const int error =
          calls_.open_at(directory_.fd(), name,
                         O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode, fd_);
      error != 0) {
    fd_ = -1;
    return failed(error);
  }
  temporary_name_ = std::move(name);
  cleanup_.remove_on_signal(directory_.fd(), temporary_name_.c_str());
  return {};
}

// The owner and group first: root may give the file to anyone, others
// only to a group of their own (replace_rules.h has let only those
// through). Then the attributes and access list, and the inode flags,
// read from the old file itself. A write in place would open it too, for
// writing, so opening it for reading, without waiting, disturbs nothing
// that the shell's write would not; one that cannot be read is written in
// place. One that is gone or no longer the file looked at (another run
// has replaced it meanwhile) is what changed, not what the file is: the
// name is looked at again.
Step PosixReplacement::copy_metadata_to(int fd) const {
  const struct stat& old = old_file_;
  struct stat now {};
  if (calls_.stat(fd, now) != 0) return Step::in_place;
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      calls_.change_owner(
          fd, now.st_uid != old.st_uid ? old.st_uid : static_cast<uid_t>(-1),
          now.st_gid != old.st_gid ? old.st_gid : static_cast<gid_t>(-1)) != 0)
    return Step::in_place;
  // A file system may take the call and not apply it.
  if (calls_.stat(fd, now) != 0 || now.st_uid != old.st_uid ||
      now.st_gid != old.st_gid)
    return Step::in_place;
  int old_fd = -1;
  if (const int error = calls_.open_at(
          directory_.fd(), name_,
          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0, old_fd);
      error != 0)
    return error == ENOENT ? Step::changed : Step::in_place;
  struct stat opened {};
  Step step = Step::in_place;
  if (calls_.stat(old_fd, opened) == 0) {
    if (!unchanged(opened, old))
      step = Step::changed;
    else if (copy_attributes(calls_, old_fd, fd) &&
             copy_flags(calls_, old_fd, fd))
      step = Step::done;
  }
  calls_.close(old_fd);
  return step;
}

// The mode is given only to the finished file, so that no half-written
// file ever carries set-user-ID or set-group-ID bits. A write in place
// would have made the system drop those bits where the writer may not keep
// them; writing one byte again, the same one, has the system do exactly
// that here. Then the mode is read back: a file system may take the call
// and not apply it, or round the mode.
bool PosixReplacement::copy_mode_to(int fd) const {
  const mode_t mode = old_file_.st_mode & 07777;
  if (calls_.change_mode(fd, mode) != 0) return false;
  if ((mode & DROPPED_BY_WRITING) != 0) {
    char first = 0;
    std::size_t count = 0;
    if (calls_.read_at(fd, &first, 1, 0, count) != 0 || count != 1 ||
        calls_.write_at(fd, &first, 1, 0, count) != 0 || count != 1)
      return false;
  }
  struct stat now {};
  if (calls_.stat(fd, now) != 0) return false;
  const mode_t given = now.st_mode & 07777;
  return (given & ~DROPPED_BY_WRITING) == (mode & ~DROPPED_BY_WRITING) &&
         (given & ~mode) == 0;
}

// The mode first, while the file is open for the byte it may write; the
// descriptor is kept, for what the file at the name may have changed to.
StepResult PosixReplacement::finish_file() {
  const bool mode_kept = !replaces_a_file_ || copy_mode_to(fd_);
  const int duplicated = calls_.duplicate(fd_, image_);
  if (duplicated != 0) image_ = -1;
  const int closed = calls_.close(std::exchange(fd_, -1));
  if (closed != 0) return failed(closed);
  if (!mode_kept || image_ < 0) return {Step::in_place, 0};
  return {};
}

// Whatever has changed at the final name since it was looked at (a new
// mode, owner, access list or link, or a file where there was none) is
// the system's to keep: the rename is refused (changed), and look_again
// takes the file there now. Swapped in, the old file is left under the
// new file's name (`swapped`).
StepResult PosixReplacement::put_in_place(bool& swapped) {
  swapped = false;
  const std::string& temporary = temporary_name_;
  if (!replaces_a_file_) {
    const int error =
        rename_to_new_name(calls_, directory_.fd(), temporary, name_);
    if (error == EEXIST) return {Step::changed, 0};
    return {error == 0 ? Step::done : Step::failed, error};
  }
  struct stat now {};
  if (const int error = calls_.stat_at(directory_.fd(), name_, false, now);
      error != 0)
    return error == ENOENT ? StepResult{Step::changed, 0} : failed(error);
  if (!unchanged(now, old_file_)) return {Step::changed, 0};
  start_writing_back(calls_, image_);
  const int exchanged =
      exchange_names(calls_, directory_.fd(), temporary, name_);
  if (exchanged != 0) {
    if (exchanged != EINVAL && exchanged != ENOSYS && exchanged != EOPNOTSUPP)
      return failed(exchanged);
    const int renamed = calls_.rename_at(directory_.fd(), temporary, name_,
                                         RenameMode::replace);
    return {renamed == 0 ? Step::done : Step::failed, renamed};
  }
  // Swapped in one step, what the name held can be looked at once more
  // where nobody can reach it by a new name: the old file given another
  // name since the look above (a second hard link) would keep the old bytes
  // under that name, where a write in place reaches every name, and a file
  // put there meanwhile was never looked at. Either is swapped back; but
  // not a file that is in all a replacement keeps as this run's own image
  // (another run's, made from the same old file), which this one replaces
  // as a write in place into it would leave it. Many runs at once then
  // each take the name in turn, where swapping back would have each one
  // change it twice for all the others.
  if (!is_as_looked_at(temporary) &&
      exchange_names(calls_, directory_.fd(), temporary, name_) == 0)
    return {Step::changed, 0};
  // Where even the swap back is refused, the image stays at the name,
  // as a rename would have left it.
  swapped = true;
  return {};
}

// Whether the file `name` is the old file as it was looked at, with its
// links, or one like this run's own image in all a replacement keeps: its
// type and one link, owner, mode, attributes and inode flags.
bool PosixReplacement::is_as_looked_at(const std::string& name) const {
  struct stat info {};
  if (calls_.stat_at(directory_.fd(), name, false, info) != 0) return false;
  if (same_file(info, old_file_)) return info.st_nlink == old_file_.st_nlink;
  struct stat own {};
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      calls_.stat(image_, own) != 0 || info.st_mode != own.st_mode ||
      info.st_uid != own.st_uid || info.st_gid != own.st_gid)
    return false;
  int other = -1;
  if (calls_.open_at(directory_.fd(), name,
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     0, other) != 0)
    return false;
  struct stat opened {};
  const bool alike = calls_.stat(other, opened) == 0 &&
                     same_file(opened, info) &&
                     same_attributes(calls_, other, image_) &&
                     same_flags(calls_, other, image_);
  calls_.close(other);
  return alike;
}

// Between the rename and the removal of the old file that a swap leaves
// under the new file's name, nothing but the look at it above: the
// handlers stay, and forgetting the new file is one store.
StepResult PosixReplacement::place() {
  EndingSignalsHeld held(cleanup_);
  bool swapped = false;
  const StepResult put = put_in_place(swapped);
  if (put.step != Step::done) return put;
  held.until_exit();
  cleanup_.forget_removal();
  close_new_file();
  if (swapped) {
    if (const int error =
            calls_.unlink_at(directory_.fd(), temporary_name_.c_str());
        error != 0)
      return {Step::left_behind, error};
  }
  temporary_name_.clear();
  return {};
}

// Another run may have replaced the file meanwhile, or someone changed its
// mode, owner or links: the new file takes what the file there has now,
// where it may still replace it. A file that went away is written in
// place, as the shell would create it.
StepResult PosixReplacement::look_again() {
  struct stat directory_info {};
  struct stat info {};
  if (calls_.stat(directory_.fd(), directory_info) != 0 ||
      calls_.stat_at(directory_.fd(), name_, false, info) != 0 ||
      !may_replace(
          facts_about(calls_, directory_.fd(), name_, info, directory_info)))
    return {Step::in_place, 0};
  replaces(info);
  const bool finished = fd_ < 0;
  const Step matched = copy_metadata_to(finished ? image_ : fd_);
  if (matched != Step::done || !finished) return {matched, 0};
  return {copy_mode_to(image_) ? Step::done : Step::in_place, 0};
}

// The new file's space is free once its last descriptor is closed too.
StepResult PosixReplacement::remove_file() {
  int error = 0;
  if (!temporary_name_.empty()) {
    EndingSignalsHeld held(cleanup_);
    cleanup_.forget_removal();
    error = calls_.unlink_at(directory_.fd(), temporary_name_.c_str());
    if (error == 0) temporary_name_.clear();
  }
  close_new_file();
  return error == 0 ? StepResult{} : failed(error);
}

void PosixReplacement::close_new_file() {
  if (fd_ >= 0) calls_.close(std::exchange(fd_, -1));
  if (image_ >= 0) calls_.close(std::exchange(image_, -1));
}

bool same_but_for_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

// The spelling of the entry in `directory` that `name` found, the file
// `info`, read from the directory once where renames there may respell an
// entry (docs/output-file.md gives the rule). An entry spelt `name` itself,
// or two other spellings, leave `name`: a file system in FUSE that tells
// case apart may hold both. The inode numbers FUSE gives two spellings of
// one file need not agree, so the file is known by its type, size and
// times instead.
std::string entry_spelling(SystemCalls& calls, int directory,
                           const std::string& name, const struct stat& info) {
  std::vector<std::string> entries;
  if (!renames_may_respell(calls, directory) ||
      calls.list_directory(directory, entries) != 0)
    return name;
  bool spelt_as_given = false;
  int others = 0;
  std::string other;
  for (const std::string& found : entries) {
    if (found == name) {
      spelt_as_given = true;
    } else if (same_but_for_case(found, name)) {
      ++others;
      other = found;
    }
  }
  struct stat other_info {};
  if (spelt_as_given || others != 1 ||
      calls.stat_at(directory, other, false, other_info) != 0 ||
      other_info.st_mode != info.st_mode ||
      other_info.st_size != info.st_size ||
      !same_time(modified_at(other_info), modified_at(info)) ||
      !same_time(changed_at(other_info), changed_at(info)))
    return name;
  return other;
}

// Takes `current` on to the target of the link it names, `link` in the
// directory open as `directory`, where the system would follow it for us.
bool follow_link(SystemCalls& calls, int directory,
                 const struct stat& directory_info, const struct stat& link,
                 std::string& current) {
  std::string target;
  if (!may_follow_link(directory_info, link, calls.effective_user()) ||
      calls.read_link_at(directory, name_of(current), target) != 0)
    return false;
  current =
      target.starts_with('/') ? target : directory_of(current).append(target);
  return true;
}

}  // namespace

// Each link and the file are looked at through their directory, held
// open; the last one is kept.
std::unique_ptr<Replacement> plan_replacement(SystemCalls& calls,
                                              SignalCleanup& cleanup,
                                              const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
    const std::string name = name_of(current);
    if (name.empty()) return nullptr;
    HeldDirectory directory(calls, directory_of(current));
    struct stat directory_info {};
    // Links in /proc are a process's open descriptors (/dev/fd/N and
    // /dev/stdout lead there, however they are spelt). Writing through
    // one must reach the descriptor's own file, as an open does; replacing
    // the file behind it would leave the descriptor's holder writing to a
    // file no longer there.
    if (directory.fd() < 0 || calls.stat(directory.fd(), directory_info) != 0 ||
        is_process_directory(calls, directory.fd(), directory_info))
      return nullptr;
    struct stat info {};
    if (const int error = calls.stat_at(directory.fd(), name, false, info);
        error != 0) {
      if (error != ENOENT || is_locked(calls, directory.fd(), ""))
        return nullptr;
      // A new file, perhaps at a link's end.
      return std::make_unique<PosixReplacement>(calls, cleanup,
                                                std::move(directory), current);
    }
    if (S_ISLNK(info.st_mode)) {
      if (!follow_link(calls, directory.fd(), directory_info, info, current))
        return nullptr;
      continue;
    }
    if (!can_copy_attributes(calls, directory.fd()) ||
        !may_replace(
            facts_about(calls, directory.fd(), name, info, directory_info)))
      return nullptr;
    // The new file takes the name as the entry spells it.
    const std::string spelt = entry_spelling(calls, directory.fd(), name, info);
    if (spelt != name) current = directory_of(current).append(spelt);
    auto plan = std::make_unique<PosixReplacement>(
        calls, cleanup, std::move(directory), current);
    plan->replaces(info);
    return plan;
  }
  return nullptr;
}

std::uint64_t fresh_seed(SystemCalls& calls) {
  return (static_cast<std::uint64_t>(calls.process_id()) << 32U) ^
         calls.real_time_ns();
}
