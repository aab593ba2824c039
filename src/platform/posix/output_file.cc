// The POSIX steps of replacing the output (output_file_steps.h): the
// output's links followed as the system would follow them, the checks
// that a new file can end up exactly as the old one written in place,
// and rename(2) over it.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/output_file_steps.h"
#include "platform/posix/attributes.h"
#include "platform/posix/replace_rules.h"
#include "platform/posix/system_checks.h"

// What a replacement must remember on POSIX systems.
struct OutputFileState {
  bool replaces_a_file = false;  // the final file exists already
  struct stat old_file {};       // as it was then
};

void OutputFileStateDeleter::operator()(OutputFileState* state) const {
  delete state;
}

namespace {

// Beyond this many symbolic links, as the system itself gives up, the
// path is opened in place and the open reports the loop.
constexpr int MAX_LINK_HOPS = 40;

// The directory part of `path` with its final slash, or nothing for a
// name in the current directory.
ByteString directory_of(const ByteString& path) {
  std::size_t slash = path.view().rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.view().substr(0, slash + 1);
}

// Finds and looks at the directory that holds `path`.
bool look_at_directory_of(const ByteString& path, ByteString& directory_path,
                          struct stat& directory) {
  directory_path = directory_of(path);
  if (directory_path.empty()) directory_path = ".";
  return ::stat(directory_path.c_str(), &directory) == 0;
}

bool read_link(const ByteString& path, ByteString& target) {
  for (std::size_t room = 256;; room *= 2) {
    target.clear();
    target.reserve(room);
    ssize_t length = ::readlink(path.c_str(), target.data(), room);
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) < room) {
      target.extend_by(static_cast<std::size_t>(length));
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

ReplaceFacts facts_about(const ByteString& path, const struct stat& file,
                         const ByteString& directory_path,
                         const struct stat& directory) {
  ReplaceFacts facts;
  facts.directory = directory;
  facts.file = file;
  facts.user = ::geteuid();
  facts.user_in_file_group = in_group(file.st_gid);
  facts.user_may_write =
      ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
  facts.directory_locked = is_locked(directory_path);
  facts.file_locked = is_locked(path);
  facts.mount_point = is_mount_point(path, file, directory);
  facts.owner_unmapped = has_unmapped_owner(file);
  return facts;
}

}  // namespace

// Follows the symbolic links of `path`, each only where the system would
// follow it for us, to the file it names, and tells whether a new file
// may take that file's place (replace_rules.h), or the place of nothing
// yet. Anything else is written in place, where the open reports any
// problem with the path itself.
bool inspect_target(const ByteString& path, OutputFile& output) {
  output.state.reset(new OutputFileState());
  output.final_path = path;
  if (path.empty() || path.view().ends_with('/')) return false;
  ByteString current = path;
  for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
    ByteString directory_path;
    struct stat directory {};
    // Links in /proc are a process's open descriptors (/dev/fd/N and
    // /dev/stdout lead there, however they are spelt). Writing through
    // one must reach the descriptor's own file, as an open does; replacing
    // the file behind it would leave the descriptor's holder writing to a
    // file no longer there.
    if (!look_at_directory_of(current, directory_path, directory) ||
        is_process_directory(directory_path, directory))
      return false;
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno != ENOENT || is_locked(directory_path)) return false;
      output.final_path = current;  // a new file, perhaps at a link's end
      return true;
    }
    if (S_ISLNK(info.st_mode)) {
      ByteString target;
      if (!may_follow_link(directory, info, ::geteuid()) ||
          !read_link(current, target))
        return false;
      current = target.view().starts_with('/') ? target
                                               : directory_of(current) + target;
      continue;
    }
    if (!may_replace(facts_about(current, info, directory_path, directory)))
      return false;
    output.final_path = current;
    output.state->replaces_a_file = true;
    output.state->old_file = info;
    return true;
  }
  return false;
}

std::uint64_t fresh_seed() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<std::uint64_t>(::getpid()) << 32U) ^
         static_cast<std::uint64_t>(now.tv_sec) * 1000000007U ^
         static_cast<std::uint64_t>(now.tv_nsec);
}

// A new output is an executable as the umask allows, as if created in
// place; a replacement is private until it gets the old file's mode.
int create_exclusively(const OutputFile& output) {
  const mode_t mode = output.state->replaces_a_file ? 0600 : 0777;
  return ::open(output.temporary_path.c_str(),
                O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
}

namespace {

// The owner and group first: root may give the file to anyone, others
// only to a group of their own (replace_rules.h has let only those
// through). Then the attributes and access list, and the inode flags.
bool copy_metadata_to(const OutputFile& output, int fd) {
  const struct stat& old = output.state->old_file;
  struct stat now {};
  if (::fstat(fd, &now) != 0) return false;
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      ::fchown(
          fd, now.st_uid != old.st_uid ? old.st_uid : static_cast<uid_t>(-1),
          now.st_gid != old.st_gid ? old.st_gid : static_cast<gid_t>(-1)) != 0)
    return false;
  return copy_attributes(output.final_path, fd) &&
         copy_flags(output.final_path, fd);
}

// The mode is given only to the finished file, so that no half-written
// file ever carries set-user-ID or set-group-ID bits. A write in place
// would have made the system drop those bits where the writer may not keep
// them; writing one byte again, the same one, has the system do exactly
// that here.
bool copy_mode_to(const OutputFile& output, int fd) {
  const mode_t mode = output.state->old_file.st_mode & 07777;
  if (::fchmod(fd, mode) != 0) return false;
  if ((mode & (S_ISUID | S_ISGID)) == 0) return true;
  char first = 0;
  return ::pread(fd, &first, 1, 0) == 1 && ::pwrite(fd, &first, 1, 0) == 1;
}

}  // namespace

bool copy_old_metadata(const OutputFile& output) {
  return !output.state->replaces_a_file || copy_metadata_to(output, output.fd);
}

bool copy_old_mode(const OutputFile& output) {
  return !output.state->replaces_a_file || copy_mode_to(output, output.fd);
}

// Whatever has changed at the final name since it was looked at (a new
// mode, owner, access list or link, or a file where there was none) is
// the system's to keep: the rename is refused (EAGAIN, or EEXIST where a
// file appeared), and look_again takes the file there now.
bool put_in_place(const OutputFile& output) {
  if (!output.state->replaces_a_file)
    return rename_to_new_name(output.temporary_path, output.final_path);
  const struct stat& old = output.state->old_file;
  struct stat now {};
  if (::lstat(output.final_path.c_str(), &now) != 0) return false;
  if (now.st_dev != old.st_dev || now.st_ino != old.st_ino ||
      now.st_nlink != old.st_nlink ||
      now.st_ctim.tv_sec != old.st_ctim.tv_sec ||
      now.st_ctim.tv_nsec != old.st_ctim.tv_nsec) {
    errno = EAGAIN;
    return false;
  }
  return ::rename(output.temporary_path.c_str(), output.final_path.c_str()) ==
         0;
}

int duplicate_for_reading(const OutputFile& output) {
  return ::fcntl(output.fd, F_DUPFD_CLOEXEC, 0);
}

// Another run may have replaced the file meanwhile, or someone changed its
// mode, owner or links: the new file takes what the file there has now,
// where it may still replace it. A file that went away is written in
// place, as the shell would create it.
bool look_again(OutputFile& output, int image) {
  if (image < 0) return false;
  ByteString directory_path;
  struct stat directory {};
  struct stat info {};
  if (!look_at_directory_of(output.final_path, directory_path, directory) ||
      ::lstat(output.final_path.c_str(), &info) != 0 ||
      !may_replace(
          facts_about(output.final_path, info, directory_path, directory)))
    return false;
  output.state->replaces_a_file = true;
  output.state->old_file = info;
  return copy_metadata_to(output, image) && copy_mode_to(output, image);
}

bool remove_file(const ByteString& path) { return ::unlink(path.c_str()) == 0; }

int open_in_place(const ByteString& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0777);
}

// Devices, pipes and terminals have nothing to empty.
bool empty_file(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  return !S_ISREG(info.st_mode) || ::ftruncate(fd, 0) == 0;
}

bool close_file(int fd) { return ::close(fd) == 0; }
