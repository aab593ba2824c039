// The POSIX side of output_file.h: rename(2) over the old file.

#include "platform/output_file.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/keep_errno.h"
#include "platform/posix/shared_directory.h"
#include "platform/unique_name.h"

namespace {

// Beyond this many symbolic links, as the system itself gives up, the
// path is opened in place and the open reports the loop.
constexpr int MAX_LINK_HOPS = 40;
// Names that exist already are skipped; after this many in a row the
// directory is taken as one where no new file can be made.
constexpr int NAME_ATTEMPTS = 100;

// The signals that end a run from outside in the ordinary way: an
// interrupt at the terminal, kill's default, a closed terminal. Each must
// remove the temporary file before the process ends.
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
static_assert(std::size(CLEANUP_SIGNALS) ==
              sizeof OutputFileState::previous_actions /
                  sizeof(struct sigaction));

// The temporary file a cleanup signal must remove. A signal handler can
// reach nothing but globals, and may only read a lock-free atomic.
std::atomic<const char*> temporary_to_remove{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

extern "C" void remove_temporary_file_and_end(int signal_number) {
  const char* path = temporary_to_remove.exchange(nullptr);
  if (path != nullptr) ::unlink(path);
  // SA_RESETHAND has put back the default action, so the signal, raised
  // again, ends the process as it would have without us.
  ::raise(signal_number);
}

// Holds the cleanup signals back while a temporary file comes into being
// or goes away, so that a handler never sees a half-made change.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t signals;
    ::sigemptyset(&signals);
    for (int signal_number : CLEANUP_SIGNALS)
      ::sigaddset(&signals, signal_number);
    ::sigprocmask(SIG_BLOCK, &signals, &previous_);
  }
  ~BlockedSignals() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t previous_{};
};

// A signal that is ignored stays ignored: nohup and shells in the
// background rely on that.
void catch_cleanup_signals(OutputFile& output) {
  struct sigaction remove_and_end {};
  remove_and_end.sa_handler = remove_temporary_file_and_end;
  remove_and_end.sa_flags = static_cast<int>(SA_RESETHAND);
  ::sigemptyset(&remove_and_end.sa_mask);
  for (std::size_t i = 0; i < std::size(CLEANUP_SIGNALS); ++i) {
    ::sigaction(CLEANUP_SIGNALS[i], nullptr, &output.state.previous_actions[i]);
    if (output.state.previous_actions[i].sa_handler != SIG_IGN)
      ::sigaction(CLEANUP_SIGNALS[i], &remove_and_end, nullptr);
  }
  output.state.catches_signals = true;
}

void restore_cleanup_signals(OutputFile& output) {
  if (!output.state.catches_signals) return;
  for (std::size_t i = 0; i < std::size(CLEANUP_SIGNALS); ++i)
    ::sigaction(CLEANUP_SIGNALS[i], &output.state.previous_actions[i], nullptr);
  output.state.catches_signals = false;
}

// Paths through which this process reaches a descriptor that is already
// open, its own standard output say. Replacing the file behind one would
// leave the descriptor's holder writing to a file no longer there.
bool names_a_descriptor(std::string_view path) {
  return path.starts_with("/proc/") || path.starts_with("/dev/fd/") ||
         path == "/dev/stdin" || path == "/dev/stdout" || path == "/dev/stderr";
}

// The directory part of `path` with its final slash, or nothing for a
// name in the current directory.
ByteString directory_of(const ByteString& path) {
  std::size_t slash = path.view().rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.view().substr(0, slash + 1);
}

// Whether the link or file `entry`, found at `path`, may be followed or
// replaced, judged in the directory that holds it (see shared_directory.h).
// A directory that cannot be looked at leaves the path to the in-place
// open, which applies the system's own rules.
bool may_act_on(const ByteString& path, const struct stat& entry) {
  ByteString directory = directory_of(path);
  if (directory.empty()) directory = ".";
  struct stat info {};
  return ::stat(directory.c_str(), &info) == 0 &&
         may_follow_or_replace(info, entry, ::geteuid());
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

// Follows the symbolic links of `path` to the file it names and tells
// whether that file may be replaced by a new one: it exists nowhere yet,
// or it is a regular file with no other name that we may write. Each link
// on the way, and the file, must also be one the system would let us
// follow or open in its own directory. Anything else is written in place,
// where the open reports any problem with the path itself.
bool find_replaceable_file(const ByteString& path, OutputFile& output) {
  if (path.view().ends_with('/')) return false;
  ByteString current = path;
  for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
    if (names_a_descriptor(current)) return false;
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno != ENOENT) return false;
      output.final_path = current;  // a new file, perhaps at a link's end
      return true;
    }
    if (!may_act_on(current, info)) return false;
    if (S_ISLNK(info.st_mode)) {
      ByteString target;
      if (!read_link(current, target)) return false;
      current = target.view().starts_with('/') ? target
                                               : directory_of(current) + target;
      continue;
    }
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1 ||
        ::faccessat(AT_FDCWD, current.c_str(), W_OK, AT_EACCESS) != 0)
      return false;
    output.final_path = current;
    output.state.replaces_a_file = true;
    output.state.old_file = info;
    return true;
  }
  return false;
}

// NAME.romlink-XXXXXX beside the final file: recognisably ours, and in
// the same directory, since only there can a rename replace the file.
ByteString temporary_name(const ByteString& final_path, std::uint64_t seed) {
  ByteString name = final_path;
  name += ".romlink-";
  append_unique_letters(name, seed);
  return name;
}

// Creates the temporary file, exclusively, so that runs writing the same
// output at once never share one. The letters only make a clash unlikely.
int create_temporary_file(OutputFile& output) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t seed =
      (static_cast<std::uint64_t>(::getpid()) << 32U) ^
      static_cast<std::uint64_t>(now.tv_sec) * 1000000007U ^
      static_cast<std::uint64_t>(now.tv_nsec);
  // A new output is an executable as the umask allows, as if created in
  // place; a replacement gets the old file's mode once it is written.
  const mode_t mode = output.state.replaces_a_file ? 0600 : 0777;
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    output.temporary_path = temporary_name(
        output.final_path, seed + static_cast<std::uint64_t>(attempt));
    BlockedSignals blocked;
    int fd = ::open(output.temporary_path.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      temporary_to_remove = output.temporary_path.c_str();
      return fd;
    }
    if (errno != EEXIST) break;
  }
  output.temporary_path.clear();
  return -1;
}

// The old file's mode, and its owner where we may give files away: only
// root may, and a replacement made by anyone else is theirs, like every
// file they write, though it keeps its group when they belong to it. The
// mode is set last, since a change of owner clears set-user-ID bits.
bool keep_old_metadata(const OutputFile& output) {
  if (!output.state.replaces_a_file) return true;
  const struct stat& old = output.state.old_file;
  if (::geteuid() == 0) {
    if (::fchown(output.fd, old.st_uid, old.st_gid) != 0) return false;
  } else if (old.st_gid != ::getegid() &&
             ::fchown(output.fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    // Not one of that group: the file keeps ours.
  }
  return ::fchmod(output.fd, old.st_mode & 07777) == 0;
}

bool close_output(OutputFile& output) {
  int fd = output.fd;
  output.fd = -1;
  return ::close(fd) == 0;
}

bool put_in_place(OutputFile& output) {
  BlockedSignals blocked;
  if (::rename(output.temporary_path.c_str(), output.final_path.c_str()) != 0)
    return false;
  temporary_to_remove = nullptr;
  output.temporary_path.clear();
  return true;
}

}  // namespace

OutputFile::~OutputFile() { discard_output_file(*this); }

bool open_output_file(const ByteString& path, OutputFile& output) {
  const int saved_errno = errno;
  if (find_replaceable_file(path, output)) {
    catch_cleanup_signals(output);
    output.fd = create_temporary_file(output);
    if (output.fd >= 0) {
      errno = saved_errno;
      return true;
    }
    restore_cleanup_signals(output);
  }
  output.final_path = path;
  output.state.replaces_a_file = false;
  output.fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
  if (output.fd < 0) return false;
  errno = saved_errno;
  return true;
}

bool finish_output_file(OutputFile& output) {
  if (output.temporary_path.empty()) return close_output(output);
  // The bytes are not flushed to the disk first: like a linker, a copy or
  // an install, romlink leaves that to the system, which most file systems
  // do before a rename that replaces a file commits. A rerun makes the
  // output again.
  if (!keep_old_metadata(output) || !close_output(output) ||
      !put_in_place(output)) {
    discard_output_file(output);
    return false;
  }
  restore_cleanup_signals(output);
  return true;
}

void discard_output_file(OutputFile& output) {
  KeepErrno keep_errno;
  if (output.fd >= 0) close_output(output);
  if (!output.temporary_path.empty()) {
    BlockedSignals blocked;
    ::unlink(output.temporary_path.c_str());
    temporary_to_remove = nullptr;
    output.temporary_path.clear();
  }
  restore_cleanup_signals(output);
}
