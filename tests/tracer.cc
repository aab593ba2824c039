#include "tracer.h"

#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How the child ends where it does not get to run the program.
constexpr int kChildRefused = 126;
constexpr int kChildFailed = 127;

int status_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

pid_t start_traced(const std::vector<std::string>& argv,
                   const std::string& directory, int out, int err) {
  // Built before the fork: the child only makes system calls.
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return kNotStarted;
  if (pid == 0) {
    if ((out >= 0 && ::dup2(out, 1) < 0) || (err >= 0 && ::dup2(err, 2) < 0) ||
        (!directory.empty() && ::chdir(directory.c_str()) != 0))
      ::_exit(kChildFailed);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
      ::_exit(kChildRefused);
    // A traced process stops at the exec, before the program's first step.
    ::execvp(pointers[0], pointers.data());
    ::_exit(kChildFailed);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return kNotStarted;
  if (!WIFSTOPPED(status))
    return WIFEXITED(status) && WEXITSTATUS(status) == kChildRefused
               ? kTracingRefused
               : kNotStarted;
  if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return kTracingRefused;
  }
  return pid;
}

bool hold_at(
    pid_t pid,
    const std::function<bool(const __ptrace_syscall_info&)>& is_the_one,
    int* ended) {
  int deliver = 0;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    if (!WIFSTOPPED(status)) {
      if (ended != nullptr) *ended = status_of(status);
      return false;
    }
    const int signal = WSTOPSIG(status);
    // Any other stop is for a signal of the program's own, which it gets.
    deliver = signal == (SIGTRAP | 0x80) ? 0 : signal;
    if (deliver != 0) continue;
    __ptrace_syscall_info info{};
    // ptrace takes the size of the buffer in its address argument.
    void* size = reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
        sizeof info);
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, size, &info) <= 0) continue;
    if (is_the_one(info) && info.op == PTRACE_SYSCALL_INFO_ENTRY) return true;
  }
}

int release_and_wait(pid_t pid) {
  ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -2;
  return status_of(status);
}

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
