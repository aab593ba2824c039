#ifndef ROMLINK_TESTS_RUN_ROMLINK_H_
#define ROMLINK_TESTS_RUN_ROMLINK_H_

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"

#include <sys/types.h>

// Where a run's standard output or standard error goes.
enum class Sink {
  file,         // a regular file, read back after the run
  pipe,         // a pipe the test reads while the tool runs
  dev_null,     // /dev/null
  dev_full,     // /dev/full: every write fails with ENOSPC
  closed_pipe,  // a pipe whose reader has already gone
  terminal,     // a pseudo-terminal, read back with its CRLF undone
  with_stdout,  // for standard error only: the same file as standard output
  closed,       // no descriptor at all, as after >&- in a shell
};

// "file", "pipe", "/dev/null" and so on, for messages and test names.
const char* sink_name(Sink sink);
void PrintTo(Sink sink, std::ostream* os);

// One run of the built romlink, started as a shell would start it.
struct Invocation {
  std::vector<std::string> args;  // after the program's own path
  std::string directory = ".";    // working directory
  Sink out = Sink::file;
  Sink err = Sink::file;
  mode_t umask = 022;
  unsigned long address_space_limit = 0;  // bytes; 0 for none
  unsigned long file_size_limit = 0;      // bytes; 0 for none
  std::vector<int> ignored_signals;  // ignored from the start, as nohup does
  // When not 0, the run's user: a test run by root can so run romlink as a
  // user whom permissions apply to. Its group is `group`, or the group of
  // the user's own number while that is 0, and it is a member of `groups`
  // besides (of none while that is empty). Such a run starts a copy of
  // romlink that every user can reach, under the temporary directory.
  uid_t user = 0;
  gid_t group = 0;
  std::vector<gid_t> groups;
  std::string program = ROMLINK_PATH;
  std::string argv0 = ROMLINK_PATH;
};

struct Outcome {
  int status = -1;  // the exit status, or 128 + signal number
  std::string out;  // what standard output received, when it was captured
  std::string err;  // what standard error received, when it was captured
  double cpu_seconds = 0;  // user and system time of the run
  long max_rss_kb = 0;     // its peak resident memory
};

Outcome run_romlink(const Invocation& run);

// The user with no rights of its own (and its group), whom tests run by
// root play as another user of the machine.
constexpr uid_t kNobody = 65534;

// Whether the romlink under test is the Windows executable, run through
// wine as a Windows user would run it: its console lines end in CR LF
// (undone before the test sees them), and what needs POSIX-only set-up
// (modes, rlimits, named pipes, ptys, /dev files, signals) cannot reach it.
#ifdef ROMLINK_WINE
constexpr bool kUnderWine = true;
constexpr const char* kWine = ROMLINK_WINE;
#else
constexpr bool kUnderWine = false;
constexpr const char* kWine = "";
#endif

// Where a program is on the PATH, or "" when it is not there.
std::string tool_path(const std::string& name);

// Runs a tool of the system, found on the PATH, to its end.
Outcome run_tool(const std::string& program, std::vector<std::string> args);

// The name the program sees as its own when started with `argv0` as its
// name: under wine, always its Windows path, such as Z:\dir\romlink.exe.
std::string name_seen_by_program(const std::string& argv0);

// `expected`, an error line as POSIX systems give it, with the
// descriptions Windows gives in those cases: it refuses to open a
// directory at all, and finds no file under a name that is a file.
std::string as_on_this_system(std::string expected);

// Marks a test, or a case of one, as needing POSIX-only set-up: it is
// skipped against the Windows executable, saying why.
#define POSIX_ONLY(why) \
  if (kUnderWine) GTEST_SKIP() << "POSIX only: " << (why)

// Whether the tests, and so the romlink they start, run under an emulator
// of another processor (QEMU), as a cross build's tests do.
#ifdef ROMLINK_EMULATED
constexpr bool kUnderEmulator = true;
#else
constexpr bool kUnderEmulator = false;
#endif

// Whether romlink runs under wine or QEMU rather than natively.
constexpr bool kEmulated = kUnderWine || kUnderEmulator;

// Marks a test that measures time or memory: under wine or QEMU it would
// measure the emulator, so it runs on native builds only.
#define NATIVE_ONLY()                                                   \
  if (kEmulated)                                                        \
  GTEST_SKIP() << "measured on native builds only: under an emulator, " \
                  "time and memory are the emulator's"

// Marks a test that caps the address space: QEMU keeps the emulated
// program's address space in its own, so there a cap limits the emulator.
#define NOT_UNDER_AN_EMULATOR(why) \
  if (kUnderEmulator) GTEST_SKIP() << "not under an emulator: " << (why)

// Marks a test of what only Windows does.
#define WINDOWS_ONLY() \
  if (!kUnderWine) GTEST_SKIP() << "Windows only"

// The parent's end of one channel of a run: a file to read back, or a
// descriptor to drain, and the descriptor the child is to get.
struct Channel {
  int child_fd = -1;
  int parent_fd = -1;
  std::string file;
  bool terminal = false;
};

// A run that has been started and not yet waited for, so that a test can
// act on it while it works. Its channels go to files, so that nothing
// blocks while the test is busy elsewhere.
struct StartedRun {
  StartedRun() = default;
  StartedRun(const StartedRun&) = delete;
  StartedRun& operator=(const StartedRun&) = delete;
  StartedRun(StartedRun&&) = default;

  pid_t pid = -1;
  std::unique_ptr<TempDir> scratch;
  Channel out, err;
};

StartedRun start_romlink(const Invocation& run);
// Drains what the run wrote, waits for it to end and tells how it ended.
Outcome finish_romlink(StartedRun& started);

// For tests that cap the address space, which the sanitizers reserve far
// beyond any cap, or that load gigabytes, which they make much slower
// while adding nothing to a check of lengths.
#ifdef ROMLINK_SANITIZED
#define SKIP_IF_SANITIZED() GTEST_SKIP() << "not run under the sanitizers"
#else
#define SKIP_IF_SANITIZED() (void)0
#endif

// A directory holding a working set of inputs, named as a user would:
// b (beginning part, 10 bytes), r (ROM image, 4096 bytes), e (ending part,
// 5 bytes) and c (a patch list with its header only). Bytes that a text
// translation would change (0x00, 0x0A, 0x0D, 0x1A) are in every part.
struct Workspace {
  Workspace();

  // A run of romlink in this directory.
  Invocation run(std::vector<std::string> args) const;
  // A run of bash in this directory, given `script`, in which $0 names
  // romlink: for arguments that are process substitutions.
  Invocation in_bash(const std::string& script) const;
  Outcome romlink(std::vector<std::string> args) const;

  std::string path(const std::string& name) const { return dir.path(name); }

  TempDir dir;
  std::string begin;
  std::string rom;
  std::string end;
};

#endif  // ROMLINK_TESTS_RUN_ROMLINK_H_
