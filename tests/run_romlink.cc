#include "run_romlink.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures.h"

const char* sink_name(Sink sink) {
  switch (sink) {
    case Sink::file:
      return "file";
    case Sink::pipe:
      return "pipe";
    case Sink::dev_null:
      return "/dev/null";
    case Sink::dev_full:
      return "/dev/full";
    case Sink::closed_pipe:
      return "closed pipe";
    case Sink::terminal:
      return "terminal";
    case Sink::with_stdout:
      return "with stdout";
    case Sink::closed:
      return "closed";
  }
  // Reached only by a value outside the enumerators, since each named one returns above.
  return "?";
}

void PrintTo(Sink sink, std::ostream* os) { *os << sink_name(sink); }

namespace {

int open_or_throw(const char* path, int flags) {
  int fd = ::open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(std::string("cannot open ") + path);
  return fd;
}

// Opens what one output needs. The child's end goes in `child_fd`; `parent_fd` is set only for a
// channel that must be drained, and `file` only for one read back by name. Descriptors are
// close-on-exec, so the program does not inherit these originals beside its standard ones.
Channel make_channel(Sink sink, const TempDir& scratch, const char* name) {
  Channel channel;
  switch (sink) {
    case Sink::file:
      channel.file = scratch.path(name);
      channel.child_fd =
          open_or_throw(channel.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
      break;
    case Sink::pipe:
    case Sink::closed_pipe: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      channel.child_fd = ends[1];
      // With the read end closed before the fork, no reader exists at any time, so the child's
      // first write already meets a broken pipe.
      if (sink == Sink::pipe)
        channel.parent_fd = ends[0];
      else
        ::close(ends[0]);
      break;
    }
    case Sink::dev_null:
      channel.child_fd = open_or_throw("/dev/null", O_WRONLY);
      break;
    case Sink::dev_full:
      channel.child_fd = open_or_throw("/dev/full", O_WRONLY);
      break;
    case Sink::terminal: {
      if (!open_pseudo_terminal(channel.parent_fd, channel.child_fd))
        throw std::runtime_error("no pseudo-terminal");
      channel.terminal = true;
      break;
    }
    // Nothing to open: `child_fd` stays -1, and start_child handles both cases without using it.
    case Sink::with_stdout:
    case Sink::closed:
      break;
  }
  return channel;
}

std::string drain(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    // A signal may interrupt the read before any byte arrives; that is not the end of the stream.
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;  // end of file, or EIO once a terminal is closed
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return bytes;
}

// What the child wrote to a channel: `streamed` holds what was drained
// from a pipe or terminal while it ran; a file is read once it has ended.
std::string collect(const Channel& channel, std::string streamed) {
  std::string bytes =
      channel.file.empty() ? std::move(streamed) : read_file(channel.file);
  // A terminal turns each line end into CR LF, and so does the Windows C
  // runtime on its console channels.
  if (!channel.terminal && !kUnderWine) return bytes;
  std::string plain;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
      plain.push_back(bytes[i]);
  return plain;
}

#ifndef ROMLINK_WINE
// The build may sit where only its owner can go, as under a home
// directory of mode 0700, so a run as another user starts a copy of
// romlink in a directory that everyone may enter, made once for the whole
// test program. No started program inherits the descriptor it is written
// through, which is closed before the copy is first started: a file that
// is open for writing anywhere cannot be run.
const std::string& romlink_for_every_user() {
  static const TempDir directory;
  static const std::string copy = [] {
    std::string path = directory.path("romlink");
    const std::string bytes = read_file(ROMLINK_PATH);
    if (::chmod(directory.root.c_str(), 0755) != 0)
      throw std::runtime_error("cannot chmod " + directory.root);
    const int fd = open_or_throw(path.c_str(), O_WRONLY | O_CREAT | O_EXCL);
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t count =
          ::write(fd, bytes.data() + written, bytes.size() - written);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      written += static_cast<std::size_t>(count);
    }
    // The mode is set apart from the creation, which the umask narrows.
    const bool copied = written == bytes.size() && ::fchmod(fd, 0755) == 0;
    if (::close(fd) != 0 || !copied)
      throw std::runtime_error("cannot copy " + std::string(ROMLINK_PATH) +
                               " to " + path);
    return path;
  }();
  return copy;
}
#endif

// Runs in the forked child, so it only makes system calls: the argument
// vector is built before the fork, as another thread of the test may hold
// the allocator's lock at that moment.
[[noreturn]] void start_child(const Invocation& run, const std::string& program,
                              char* const* argv, int out_fd, int err_fd) {
  // A set-up step that fails ends the child with 126, and a failed exec with 127. _exit is used so
  // that stdio buffers copied from the parent are not flushed a second time.
  int null_in = ::open("/dev/null", O_RDONLY);
  if (null_in < 0 || ::dup2(null_in, 0) < 0) ::_exit(126);
  if (run.out == Sink::closed ? ::close(1) != 0 : ::dup2(out_fd, 1) < 0)
    ::_exit(126);
  // Standard error comes after standard output because `with_stdout` duplicates descriptor 1,
  // which must already point at its final target.
  if (run.err == Sink::closed
          ? ::close(2) != 0
          : ::dup2(run.err == Sink::with_stdout ? 1 : err_fd, 2) < 0)
    ::_exit(126);
  ::umask(run.umask);
  // An ignored signal stays ignored across exec, so the program starts with this setting.
  for (int signal_number : run.ignored_signals)
    if (::signal(signal_number, SIG_IGN) == SIG_ERR) ::_exit(126);
  if (run.address_space_limit != 0) {
    rlimit limit{run.address_space_limit, run.address_space_limit};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
  }
  // The limit covers every regular file the program writes, including a captured output whose sink
  // is `file`.
  if (run.file_size_limit != 0) {
    rlimit limit{run.file_size_limit, run.file_size_limit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
  }
  // The order matters: once setuid has given up root, the process may no longer set its groups.
  // The directory change below then happens with the new user's permissions.
  if (run.user != 0 &&
      (::setgroups(run.groups.size(), run.groups.data()) != 0 ||
       ::setgid(run.group != 0 ? run.group : run.user) != 0 ||
       ::setuid(run.user) != 0))
    ::_exit(126);
  if (::chdir(run.directory.c_str()) != 0) ::_exit(126);
  ::execv(program.c_str(), argv);
  ::_exit(127);
}

}  // namespace

StartedRun start_romlink(const Invocation& run) {
  StartedRun started;
  started.scratch = std::make_unique<TempDir>();
  Channel& out = started.out =
      make_channel(run.out, *started.scratch, "stdout");
  Channel& err = started.err =
      make_channel(run.err, *started.scratch, "stderr");
  std::vector<char*> argv;
  std::string program = run.program;
#ifdef ROMLINK_WINE
  // wine takes the program's path in place of its name; Windows then
  // gives the program that path, as a Windows path, as its own.
  if (program == ROMLINK_PATH) {
    program = ROMLINK_WINE;
    argv.push_back(const_cast<char*>("wine"));
    argv.push_back(const_cast<char*>(ROMLINK_PATH));
  } else {
    argv.push_back(const_cast<char*>(run.argv0.c_str()));
  }
#else
  if (run.user != 0 && program == ROMLINK_PATH)
    program = romlink_for_every_user();
  argv.push_back(const_cast<char*>(run.argv0.c_str()));
#endif
  for (const std::string& arg : run.args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0)
    start_child(run, program, argv.data(), out.child_fd, err.child_fd);
  started.pid = pid;
  if (out.child_fd >= 0) ::close(out.child_fd);
  if (err.child_fd >= 0) ::close(err.child_fd);
  out.child_fd = err.child_fd = -1;
  return started;
}

// Call it once for each started run: it closes the parent's descriptors and reaps the process.
Outcome finish_romlink(StartedRun& started) {
  const Channel& out = started.out;
  const Channel& err = started.err;
  pid_t pid = started.pid;
  // Pipes and terminals are drained before waiting, so that none fills.
  std::string out_streamed = out.parent_fd >= 0 ? drain(out.parent_fd) : "";
  std::string err_streamed = err.parent_fd >= 0 ? drain(err.parent_fd) : "";
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this child, where getrusage would add up all the children waited
  // for so far.
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  Outcome outcome;
  outcome.out = collect(out, std::move(out_streamed));
  outcome.err = collect(err, std::move(err_streamed));
  // A normal exit gives its own code; a run killed by SIGKILL, signal 9, gives 137.
  outcome.status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.cpu_seconds =
      static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
          1e6;
  outcome.max_rss_kb = usage.ru_maxrss;
  return outcome;
}

std::string name_seen_by_program(const std::string& argv0) {
  if (!kUnderWine) return argv0;
  std::string windows = "Z:" + std::string(ROMLINK_PATH);
  for (char& c : windows)
    if (c == '/') c = '\\';
  return windows;
}

std::string tool_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');)
    if (::access((directory += "/" + name).c_str(), X_OK) == 0)
      return directory;
  return "";
}

Outcome run_tool(const std::string& program, std::vector<std::string> args) {
  Invocation run;
  run.program = tool_path(program);
  run.argv0 = program;
  run.args = std::move(args);
  return run_romlink(run);
}

std::string as_on_this_system(std::string expected) {
  if (!kUnderWine) return expected;
  const std::pair<std::string, std::string> differences[] = {
      {": Is a directory", ": Permission denied"},
      {": Not a directory", ": No such file or directory"},
  };
  // The search resumes after the inserted text, so a replacement is never itself searched.
  for (const auto& [posix, windows] : differences)
    for (std::size_t at = expected.find(posix); at != std::string::npos;
         at = expected.find(posix, at + windows.size()))
      expected.replace(at, posix.size(), windows);
  return expected;
}

Outcome run_romlink(const Invocation& run) {
  StartedRun started = start_romlink(run);
  return finish_romlink(started);
}

// The lengths 10 and 5 are given because the zero bytes would otherwise end the strings early. The
// literal is split after \x7f so that the B is not read as another hex digit.
Workspace::Workspace()
    : begin(std::string("\x7f"
                        "B\r\n\0\x1a\n\r"
                        "b!",
                        10)),
      rom(pattern_bytes(4096, 1)),
      end(std::string("\0\x1a\r\ne", 5)) {
  write_file(path("b"), begin);
  write_file(path("r"), rom);
  write_file(path("e"), end);
  write_file(path("c"), "offset,offset,value\n");
}

Invocation Workspace::run(std::vector<std::string> args) const {
  Invocation run;
  run.args = std::move(args);
  // Lets arguments name the inputs simply as "b" or "r", relative to the workspace.
  run.directory = dir.root;
  return run;
}

Invocation Workspace::in_bash(const std::string& script) const {
  // bash takes the first argument after the script as $0.
  Invocation bash = run({"-c", script, ROMLINK_PATH});
  bash.program = "/bin/bash";
  bash.argv0 = "bash";
  return bash;
}

Outcome Workspace::romlink(std::vector<std::string> args) const {
  return run_romlink(run(std::move(args)));
}
