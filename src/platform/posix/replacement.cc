// The POSIX replacement (replacement.h): the output's links followed as
// the system would follow them, the checks that a new file can end up
// exactly as the old one written in place, and a rename over it, all
// through the output's directory, held open from the first look at it to
// the last step, a write in place instead included.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/attributes.h"
#include "platform/posix/open_in_place_at.h"
#include "platform/posix/replace_rules.h"
#include "platform/posix/signal_cleanup.h"
#include "platform/posix/stat_times.h"
#include "platform/posix/system_checks.h"
#include "platform/replacement.h"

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
struct HeldDirectory {
  HeldDirectory() = default;
  explicit HeldDirectory(const std::string& path)
      : fd(::open(path.empty() ? "." : path.c_str(), HOLD_DIRECTORY)) {}
  HeldDirectory(HeldDirectory&& other) noexcept
      : fd(std::exchange(other.fd, -1)) {}
  HeldDirectory& operator=(HeldDirectory&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;
  ~HeldDirectory() {
    if (fd >= 0) ::close(fd);
  }

  int fd = -1;
};

bool read_link(int directory, const std::string& name, std::string& target) {
  for (std::size_t room = 256;; room *= 2) {
    target.resize(room);
    const ssize_t length =
        ::readlinkat(directory, name.c_str(), target.data(), room);
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) < room) {
      target.resize(static_cast<std::size_t>(length));
      return true;
    }
  }
}

bool in_group(gid_t group) {
  if (group == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, group) !=
                        groups.begin() + got;
}

ReplaceFacts facts_about(int directory, const std::string& name,
                         const struct stat& file,
                         const struct stat& directory_info) {
  ReplaceFacts facts;
  facts.directory = directory_info;
  facts.file = file;
  facts.user = ::geteuid();
  facts.user_in_file_group = in_group(file.st_gid);
  facts.user_may_write =
      ::faccessat(directory, name.c_str(), W_OK, AT_EACCESS) == 0;
  facts.directory_locked = is_locked(directory, "");
  facts.file_locked = is_locked(directory, name.c_str());
  facts.mount_point =
      is_mount_point(directory, name.c_str(), file, directory_info);
  facts.owner_unmapped = has_unmapped_owner(file);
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
  PosixReplacement(HeldDirectory directory, const std::string& path)
      : directory_(std::move(directory)),
        directory_path_(directory_of(path)),
        name_(name_of(path)) {}
  // A new file left behind (named to the user, or one that could not be
  // removed) is no longer one for a signal to remove.
  ~PosixReplacement() override {
    if (!temporary_name_.empty()) forget_removal_on_signal();
    if (image_ >= 0) ::close(image_);
  }

  // The old file, as it was looked at.
  void replaces(const struct stat& old_file) {
    replaces_a_file_ = true;
    old_file_ = old_file;
  }

  bool replaces_a_file() const override { return replaces_a_file_; }
  int make_file(const std::string& suffix, int& fd) override;
  std::string file_path() const override {
    return directory_path_ + temporary_name_;
  }
  Step match_old_file(int fd) override {
    return replaces_a_file_ ? copy_metadata_to(fd) : Step::done;
  }
  StepResult finish_file(int fd) override;
  StepResult place() override;
  Step look_again(int fd) override;
  int remove_file() override;
  StepResult open_in_place(int& fd) override {
    return open_in_place_at(directory_.fd, name_.c_str(), fd);
  }

 private:
  Step copy_metadata_to(int fd) const;
  bool copy_mode_to(int fd) const;
  int put_in_place();

  HeldDirectory directory_;
  std::string directory_path_;  // as the user would write it, for messages
  std::string name_;            // the final file's name in the directory
  std::string temporary_name_;  // the new file's; empty while there is none
  // The finished new file, kept open after its close to be given what a
  // changed old file has, and written back before a swap.
  int image_ = -1;
  bool replaces_a_file_ = false;
  struct stat old_file_ {};
  // Swapped into place, the old file waits under the new one's name.
  bool old_file_under_temporary_name_ = false;
};

// NAME.romlink-XXXXXX beside the final file: recognisably ours, and in
// the same directory, since only there can a rename replace the file. A
// new output is an executable as the umask allows, as if created in
// place; a replacement is private until it gets the old file's mode.
int PosixReplacement::make_file(const std::string& suffix, int& fd) {
  std::string name = name_ + suffix;
  const mode_t mode = replaces_a_file_ ? 0600 : 0777;
  EndingSignalsHeld held;
  fd = ::openat(directory_.fd, name.c_str(),
                O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  temporary_name_ = std::move(name);
  remove_on_signal(directory_.fd, temporary_name_.c_str());
  return 0;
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
  if (::fstat(fd, &now) != 0) return Step::in_place;
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      ::fchown(
          fd, now.st_uid != old.st_uid ? old.st_uid : static_cast<uid_t>(-1),
          now.st_gid != old.st_gid ? old.st_gid : static_cast<gid_t>(-1)) != 0)
    return Step::in_place;
  // A file system may take the call and not apply it.
  if (::fstat(fd, &now) != 0 || now.st_uid != old.st_uid ||
      now.st_gid != old.st_gid)
    return Step::in_place;
  const int old_fd =
      ::openat(directory_.fd, name_.c_str(),
               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (old_fd < 0) return errno == ENOENT ? Step::changed : Step::in_place;
  struct stat opened {};
  Step step = Step::in_place;
  if (::fstat(old_fd, &opened) == 0) {
    if (!unchanged(opened, old))
      step = Step::changed;
    else if (copy_attributes(old_fd, fd) && copy_flags(old_fd, fd))
      step = Step::done;
  }
  ::close(old_fd);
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
  if (::fchmod(fd, mode) != 0) return false;
  if ((mode & DROPPED_BY_WRITING) != 0) {
    char first = 0;
    if (::pread(fd, &first, 1, 0) != 1 || ::pwrite(fd, &first, 1, 0) != 1)
      return false;
  }
  struct stat now {};
  if (::fstat(fd, &now) != 0) return false;
  const mode_t given = now.st_mode & 07777;
  return (given & ~DROPPED_BY_WRITING) == (mode & ~DROPPED_BY_WRITING) &&
         (given & ~mode) == 0;
}

// The mode first, while the file is open for the byte it may write; the
// descriptor is kept, for what the file at the name may have changed to.
StepResult PosixReplacement::finish_file(int fd) {
  const bool mode_kept = !replaces_a_file_ || copy_mode_to(fd);
  image_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (::close(fd) != 0) return {Step::failed, errno};
  if (!mode_kept || image_ < 0) return {Step::in_place, 0};
  return {};
}

// Whatever has changed at the final name since it was looked at (a new
// mode, owner, access list or link, or a file where there was none) is
// the system's to keep: the rename is refused (EAGAIN, or EEXIST where a
// file appeared), and look_again takes the file there now.
int PosixReplacement::put_in_place() {
  const int image = image_;
  const char* temporary = temporary_name_.c_str();
  const char* name = name_.c_str();
  if (!replaces_a_file_)
    return rename_to_new_name(directory_.fd, temporary, name);
  struct stat now {};
  if (::fstatat(directory_.fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? EAGAIN : errno;
  if (!unchanged(now, old_file_)) return EAGAIN;
  start_writing_back(image);
  const int swapped = exchange_names(directory_.fd, temporary, name);
  if (swapped != 0) {
    if (swapped != EINVAL && swapped != ENOSYS && swapped != EOPNOTSUPP)
      return swapped;
    return ::renameat(directory_.fd, temporary, directory_.fd, name) == 0
               ? 0
               : errno;
  }
  // Swapped in one step, the old file can be looked at once more where
  // nobody can reach it by a new name: one given to it since the look
  // above (a second hard link) would keep the old bytes under that name,
  // where a write in place reaches every name. It is then swapped back.
  const bool still_alone =
      ::fstatat(directory_.fd, temporary, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(now, old_file_) && now.st_nlink == old_file_.st_nlink;
  // Where even the swap back is refused, the image stays at the name,
  // as a rename would have left it.
  if (!still_alone && exchange_names(directory_.fd, temporary, name) == 0)
    return EAGAIN;
  old_file_under_temporary_name_ = true;
  return 0;
}

// Between the rename and the removal of the old file that a swap leaves
// under the new file's name, nothing but the look at it above: the
// handlers stay, and forgetting the new file is one store.
StepResult PosixReplacement::place() {
  EndingSignalsHeld held;
  const int error = put_in_place();
  if (error == EAGAIN || error == EEXIST) return {Step::changed, 0};
  if (error != 0) return {Step::failed, error};
  EndingSignalsHeld::until_exit();
  if (!old_file_under_temporary_name_) {
    forget_removal_on_signal();
    temporary_name_.clear();
  }
  return {};
}

// Another run may have replaced the file meanwhile, or someone changed its
// mode, owner or links: the new file takes what the file there has now,
// where it may still replace it. A file that went away is written in
// place, as the shell would create it.
Step PosixReplacement::look_again(int fd) {
  struct stat directory_info {};
  struct stat info {};
  if (::fstat(directory_.fd, &directory_info) != 0 ||
      ::fstatat(directory_.fd, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) !=
          0 ||
      !may_replace(facts_about(directory_.fd, name_, info, directory_info)))
    return Step::in_place;
  replaces(info);
  const Step matched = copy_metadata_to(fd >= 0 ? fd : image_);
  if (matched != Step::done || fd >= 0) return matched;
  return copy_mode_to(image_) ? Step::done : Step::in_place;
}

// The new file's space is free once its last descriptor is closed too.
int PosixReplacement::remove_file() {
  int error = 0;
  if (!temporary_name_.empty()) {
    EndingSignalsHeld held;
    forget_removal_on_signal();
    if (::unlinkat(directory_.fd, temporary_name_.c_str(), 0) == 0)
      temporary_name_.clear();
    else
      error = errno;
  }
  if (image_ >= 0) ::close(image_);
  image_ = -1;
  return error;
}

}  // namespace

namespace {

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
std::string entry_spelling(int directory, const std::string& name,
                           const struct stat& info) {
  if (!renames_may_respell(directory)) return name;
  const int listing =
      ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return name;
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return name;
  }
  bool spelt_as_given = false;
  int others = 0;
  std::string other;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view found = entry->d_name;
    if (found == name) {
      spelt_as_given = true;
    } else if (same_but_for_case(found, name)) {
      ++others;
      other = found;
    }
  }
  ::closedir(entries);
  struct stat other_info {};
  if (spelt_as_given || others != 1 ||
      ::fstatat(directory, other.c_str(), &other_info, AT_SYMLINK_NOFOLLOW) !=
          0 ||
      other_info.st_mode != info.st_mode ||
      other_info.st_size != info.st_size ||
      !same_time(modified_at(other_info), modified_at(info)) ||
      !same_time(changed_at(other_info), changed_at(info)))
    return name;
  return other;
}

}  // namespace

// Follows the symbolic links of `path`, each only where the system would
// follow it for us, to the file it names, and tells whether a new file
// may take that file's place (replace_rules.h), or the place of nothing
// yet. Each link and the file are looked at through their directory, held
// open; the last one is kept. Anything else is written in place, where
// the open reports any problem with the path itself.
std::unique_ptr<Replacement> plan_replacement(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
    const std::string name = name_of(current);
    if (name.empty()) return nullptr;
    HeldDirectory directory(directory_of(current));
    struct stat directory_info {};
    // Links in /proc are a process's open descriptors (/dev/fd/N and
    // /dev/stdout lead there, however they are spelt). Writing through
    // one must reach the descriptor's own file, as an open does; replacing
    // the file behind it would leave the descriptor's holder writing to a
    // file no longer there.
    if (directory.fd < 0 || ::fstat(directory.fd, &directory_info) != 0 ||
        is_process_directory(directory.fd, directory_info))
      return nullptr;
    struct stat info {};
    if (::fstatat(directory.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) !=
        0) {
      if (errno != ENOENT || is_locked(directory.fd, "")) return nullptr;
      // A new file, perhaps at a link's end.
      return std::make_unique<PosixReplacement>(std::move(directory), current);
    }
    if (S_ISLNK(info.st_mode)) {
      std::string target;
      if (!may_follow_link(directory_info, info, ::geteuid()) ||
          !read_link(directory.fd, name, target))
        return nullptr;
      current = target.starts_with('/') ? target
                                        : directory_of(current).append(target);
      continue;
    }
    if (!can_copy_attributes() ||
        !may_replace(facts_about(directory.fd, name, info, directory_info)))
      return nullptr;
    // The new file takes the name as the entry spells it.
    const std::string spelt = entry_spelling(directory.fd, name, info);
    if (spelt != name) current = directory_of(current).append(spelt);
    auto plan =
        std::make_unique<PosixReplacement>(std::move(directory), current);
    plan->replaces(info);
    return plan;
  }
  return nullptr;
}

std::uint64_t fresh_seed() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<std::uint64_t>(::getpid()) << 32U) ^
         static_cast<std::uint64_t>(now.tv_sec) * 1000000007U ^
         static_cast<std::uint64_t>(now.tv_nsec);
}
