// Runs a program traced, holds it at one moment of its work, runs a shell
// command while it is held (and sends it a signal, where asked), then lets
// it go on untraced, and ends with the program's own exit status, or 128
// plus the number of the signal that ended it. The shell tests use it to
// change the file system between two of romlink's steps.
//
// Usage: held_run [--signal NUMBER] MOMENT COMMAND PROGRAM [ARGUMENT...]
//
// MOMENT is one of:
//   created  the system call after the one that made romlink's new file (a
//            file whose name holds ".romlink-"): the file exists, and
//            nothing has been written into it yet
//   renamed  the rename of a file whose name holds ".romlink-", before it
//            is made (rename, renameat or renameat2)
//
// The signal is sent while the program is held, so it gets it once it
// has gone on with the system call it was held at.
//
// Ends with status 77 where the system refuses to trace the program, and
// with 125, saying why, where the program ended before the moment came or
// the command failed.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>

#include "tracer.h"

namespace {

constexpr int kRefused = 77;
constexpr int kNotHeld = 125;
constexpr std::string_view kNewFileMark = ".romlink-";

enum class Moment { created, renamed };

[[noreturn]] void give_up(int status, const std::string& why) {
  std::fprintf(stderr, "held_run: %s\n", why.c_str());
  std::exit(status);
}

// The flags of openat2's `struct open_how` at `address`.
std::uint64_t open_how_flags(pid_t pid, std::uint64_t address) {
  open_how how{};
  return read_memory(pid, address, &how, sizeof how) ==
                 static_cast<ssize_t>(sizeof how)
             ? how.flags
             : 0;
}

bool is_new_file(const std::string& name) {
  return name.find(kNewFileMark) != std::string::npos;
}

// Whether the entered call `info` may create a file with a name of
// romlink's new file: an open with O_CREAT, or a link that gives an
// unnamed file such a name.
bool may_create_new_file(pid_t pid, const __ptrace_syscall_info& info) {
  const auto& call = info.entry;
  const auto nr = static_cast<long>(call.nr);
  if (nr == SYS_openat)
    return (call.args[2] & O_CREAT) != 0 &&
           is_new_file(string_at(pid, call.args[1]));
#ifdef SYS_openat2
  if (nr == SYS_openat2)
    return (open_how_flags(pid, call.args[2]) & O_CREAT) != 0 &&
           is_new_file(string_at(pid, call.args[1]));
#endif
  if (nr == SYS_linkat) return is_new_file(string_at(pid, call.args[3]));
#ifdef SYS_open
  if (nr == SYS_open)
    return (call.args[1] & O_CREAT) != 0 &&
           is_new_file(string_at(pid, call.args[0]));
  if (nr == SYS_creat) return is_new_file(string_at(pid, call.args[0]));
  if (nr == SYS_link) return is_new_file(string_at(pid, call.args[1]));
#endif
  return false;
}

// Whether the entered call `info` renames romlink's new file.
bool renames_new_file(pid_t pid, const __ptrace_syscall_info& info) {
  const auto& call = info.entry;
  const auto nr = static_cast<long>(call.nr);
  if (nr == SYS_renameat || nr == SYS_renameat2)
    return is_new_file(string_at(pid, call.args[1]));
#ifdef SYS_rename
  if (nr == SYS_rename) return is_new_file(string_at(pid, call.args[0]));
#endif
  return false;
}

const char* moment_name(Moment moment) {
  return moment == Moment::created ? "its new file was created"
                                   : "its new file was renamed";
}

// Lets the traced `pid` run until `moment`, where it is left stopped on
// entry to a system call.
void run_until(pid_t pid, Moment moment) {
  bool creating = false;  // the call under way may create the new file
  bool created = false;
  int ended = -1;
  const bool held = hold_at(
      pid,
      [&](const __ptrace_syscall_info& info) {
        if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
          created = created || (creating && info.exit.is_error == 0);
          creating = false;
          return false;
        }
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY) return false;
        if (moment == Moment::renamed ? renames_new_file(pid, info) : created)
          return true;
        creating = may_create_new_file(pid, info);
        return false;
      },
      &ended);
  if (!held)
    give_up(kNotHeld, "the program ended (status " + std::to_string(ended) +
                          ") before the moment " + moment_name(moment));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv + 1, argv + argc);
  int signal_number = 0;
  if (args.size() >= 2 && std::string_view(args[0]) == "--signal") {
    signal_number = std::atoi(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  const bool known_moment =
      !args.empty() && (std::string_view(args[0]) == "created" ||
                        std::string_view(args[0]) == "renamed");
  if (args.size() < 3 || !known_moment || signal_number < 0)
    give_up(2,
            "usage: held_run [--signal NUMBER] created|renamed COMMAND "
            "PROGRAM [ARGUMENT...]");
  const Moment moment = std::string_view(args[0]) == "created"
                            ? Moment::created
                            : Moment::renamed;
  const char* command = args[1];

  const pid_t pid =
      start_traced(std::vector<std::string>(args.begin() + 2, args.end()));
  if (pid == kTracingRefused)
    give_up(kRefused, "this system refuses to trace a program");
  if (pid < 0) give_up(kNotHeld, std::string("cannot start ") + args[2]);
  run_until(pid, moment);
  // The program is held; the command acts meanwhile.
  const int acted = std::system(command);
  if (acted != 0)
    give_up(kNotHeld, std::string("the command failed: ") + command);
  if (signal_number != 0 && ::kill(pid, signal_number) != 0)
    give_up(kNotHeld, std::string("kill: ") + std::strerror(errno));
  const int status = release_and_wait(pid);
  if (status < 0) give_up(kNotHeld, "cannot wait for the program");
  return status;
}
