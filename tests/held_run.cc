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
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kRefused = 77;
constexpr int kNotHeld = 125;
constexpr std::string_view kNewFileMark = ".romlink-";

enum class Moment { created, renamed };

[[noreturn]] void give_up(int status, const std::string& why) {
  std::fprintf(stderr, "held_run: %s\n", why.c_str());
  std::exit(status);
}

// Reads up to `size` bytes at `address` in the traced process's memory;
// gives how many it read, or -1.
ssize_t read_memory(pid_t pid, std::uint64_t address, void* into,
                    std::size_t size) {
  const int memory = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(),
                            O_RDONLY | O_CLOEXEC);
  if (memory < 0) return -1;
  const ssize_t count =
      ::pread(memory, into, size, static_cast<off_t>(address));
  ::close(memory);
  return count;
}

std::string string_at(pid_t pid, std::uint64_t address) {
  std::string text(4096, '\0');
  const ssize_t count = read_memory(pid, address, text.data(), text.size() - 1);
  text.resize(count > 0 ? text.find('\0') : 0);
  return text;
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

bool syscall_info(pid_t pid, __ptrace_syscall_info& info) {
  // ptrace takes the size of the buffer in its address argument.
  void* size = reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
      sizeof info);
  return ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, size, &info) > 0;
}

// Starts `argv` traced, stopped before its first instruction.
pid_t start_traced(char** argv) {
  const pid_t pid = ::fork();
  if (pid < 0) give_up(kNotHeld, std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(kRefused);
    ::execvp(argv[0], argv);
    std::fprintf(stderr, "held_run: cannot run %s: %s\n", argv[0],
                 std::strerror(errno));
    ::_exit(kNotHeld);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid)
    give_up(kNotHeld, std::string("waitpid: ") + std::strerror(errno));
  if (WIFEXITED(status) && WEXITSTATUS(status) == kRefused)
    give_up(kRefused, "this system refuses to trace a program");
  if (!WIFSTOPPED(status))
    give_up(kNotHeld, std::string("cannot start ") + argv[0]);
  if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0)
    give_up(kRefused, std::string("ptrace: ") + std::strerror(errno));
  return pid;
}

int status_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const char* moment_name(Moment moment) {
  return moment == Moment::created ? "its new file was created"
                                   : "its new file was renamed";
}

// Lets the traced `pid` go on to its next stop at a system call, entry or
// exit, and tells about that call. A signal of the program's own on the
// way is handed to it. Ends this program where `pid` ends first.
__ptrace_syscall_info next_system_call(pid_t pid, Moment moment) {
  int deliver = 0;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
      give_up(kNotHeld, std::string("waitpid: ") + std::strerror(errno));
    if (!WIFSTOPPED(status))
      give_up(kNotHeld, "the program ended (status " +
                            std::to_string(status_of(status)) +
                            ") before the moment " + moment_name(moment));
    const int signal = WSTOPSIG(status);
    deliver = signal == (SIGTRAP | 0x80) ? 0 : signal;
    __ptrace_syscall_info info{};
    if (deliver == 0 && syscall_info(pid, info)) return info;
  }
}

// Lets the traced `pid` run until `moment`, where it is left stopped on
// entry to a system call.
void run_until(pid_t pid, Moment moment) {
  bool creating = false;  // the call under way may create the new file
  bool created = false;
  for (;;) {
    const __ptrace_syscall_info info = next_system_call(pid, moment);
    if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
      created = created || (creating && info.exit.is_error == 0);
      creating = false;
    } else if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      if (moment == Moment::renamed ? renames_new_file(pid, info) : created)
        return;
      creating = may_create_new_file(pid, info);
    }
  }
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
  std::vector<char*> program(args.begin() + 2, args.end());
  program.push_back(nullptr);

  const pid_t pid = start_traced(program.data());
  run_until(pid, moment);
  // The program is held; the command acts meanwhile.
  const int acted = std::system(command);
  if (acted != 0)
    give_up(kNotHeld, std::string("the command failed: ") + command);
  if (signal_number != 0 && ::kill(pid, signal_number) != 0)
    give_up(kNotHeld, std::string("kill: ") + std::strerror(errno));
  ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid)
    give_up(kNotHeld, std::string("waitpid: ") + std::strerror(errno));
  return status_of(status);
}
