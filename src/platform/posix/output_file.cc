// The POSIX steps of replacing the output (output_file_steps.h):
// rename(2) over the old file, with the signals that end a run in the
// ordinary way removing the temporary file first.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/output_file_steps.h"
#include "platform/posix/cached_pages.h"
#include "platform/posix/shared_directory.h"

// What a replacement must remember on POSIX systems.
struct OutputFileState {
  bool replaces_a_file = false;  // the final file exists already
  struct stat old_file {};       // as it was then: its mode and owner
  // While a temporary file exists, an interrupt, a termination or a hang-up
  // removes it before ending the process; these are the actions to put
  // back afterwards.
  bool catches_signals = false;
  struct sigaction previous_actions[3]{};
};

void OutputFileStateDeleter::operator()(OutputFileState* state) const {
  delete state;
}

namespace {

// Beyond this many symbolic links, as the system itself gives up, the
// path is opened in place and the open reports the loop.
constexpr int MAX_LINK_HOPS = 40;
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

}  // namespace

void start_output_file_state(OutputFile& output) {
  output.state.reset(new OutputFileState());
}

// Follows the symbolic links of `path` to the file it names, and tells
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

void release_replaced_file_cache(const OutputFile& output) {
  if (output.state->replaces_a_file)
    release_cached_pages(output.final_path, output.state->old_file);
}

// A signal that is ignored stays ignored: nohup and shells in the
// background rely on that.
void catch_interrupts(OutputFile& output) {
  struct sigaction remove_and_end {};
  remove_and_end.sa_handler = remove_temporary_file_and_end;
  remove_and_end.sa_flags = static_cast<int>(SA_RESETHAND);
  ::sigemptyset(&remove_and_end.sa_mask);
  for (std::size_t i = 0; i < std::size(CLEANUP_SIGNALS); ++i) {
    ::sigaction(CLEANUP_SIGNALS[i], nullptr,
                &output.state->previous_actions[i]);
    if (output.state->previous_actions[i].sa_handler != SIG_IGN)
      ::sigaction(CLEANUP_SIGNALS[i], &remove_and_end, nullptr);
  }
  output.state->catches_signals = true;
}

void stop_catching_interrupts(OutputFile& output) {
  if (!output.state->catches_signals) return;
  for (std::size_t i = 0; i < std::size(CLEANUP_SIGNALS); ++i)
    ::sigaction(CLEANUP_SIGNALS[i], &output.state->previous_actions[i],
                nullptr);
  output.state->catches_signals = false;
}

int create_temporary_file(OutputFile& output) {
  // A new output is an executable as the umask allows, as if created in
  // place; a replacement gets the old file's mode once it is written.
  const mode_t mode = output.state->replaces_a_file ? 0600 : 0777;
  BlockedSignals blocked;
  const int fd = ::open(output.temporary_path.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) temporary_to_remove = output.temporary_path.c_str();
  return fd;
}

// The old file's mode, and its owner where we may give files away: only
// root may, and a replacement made by anyone else is theirs, like every
// file they write, though it keeps its group when they belong to it. The
// mode is set last, since a change of owner clears set-user-ID bits.
bool keep_old_metadata(const OutputFile& output) {
  if (!output.state->replaces_a_file) return true;
  const struct stat& old = output.state->old_file;
  if (::geteuid() == 0) {
    if (::fchown(output.fd, old.st_uid, old.st_gid) != 0) return false;
  } else if (old.st_gid != ::getegid() &&
             ::fchown(output.fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    // Not one of that group: the file keeps ours.
  }
  return ::fchmod(output.fd, old.st_mode & 07777) == 0;
}

bool put_in_place(OutputFile& output) {
  BlockedSignals blocked;
  if (::rename(output.temporary_path.c_str(), output.final_path.c_str()) != 0)
    return false;
  temporary_to_remove = nullptr;
  return true;
}

void remove_temporary_file(OutputFile& output) {
  BlockedSignals blocked;
  ::unlink(output.temporary_path.c_str());
  temporary_to_remove = nullptr;
}

int open_in_place(const ByteString& path, OutputFile& /*output*/) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
}

bool close_file(int fd) { return ::close(fd) == 0; }
