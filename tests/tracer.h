#ifndef ROMLINK_TESTS_TRACER_H_
#define ROMLINK_TESTS_TRACER_H_

// Holds a program at one of its system calls, so that a test can change
// the file system between two of its steps, then lets it go on untraced.
// Linux only (ptrace); QEMU does not let its programs be traced.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/ptrace.h>
#include <sys/types.h>

// What start_traced gives where this system refuses to trace a program,
// and where the program could not be started.
constexpr pid_t kTracingRefused = -1;
constexpr pid_t kNotStarted = -2;

// Starts `argv` (its first word the program, looked for on the PATH when
// it holds no slash) traced by this process, stopped before its first
// instruction; in `directory` where that is not empty, with standard
// output and standard error on `out` and `err` where they are not -1.
pid_t start_traced(const std::vector<std::string>& argv,
                   const std::string& directory = "", int out = -1,
                   int err = -1);

// Lets the traced `pid` run, stopping at each entry to a system call and
// each exit from one, until `is_the_one` holds at an entry, where it is
// left held. A signal of the program's own on the way is handed to it.
// False, with how it ended in `ended` where that is given, when the
// program ended first.
bool hold_at(
    pid_t pid,
    const std::function<bool(const __ptrace_syscall_info&)>& is_the_one,
    int* ended = nullptr);

// Lets the held `pid` go on untraced and gives its exit status, 128 plus
// the number of the signal that ended it, or -2 when it could not be
// waited for.
int release_and_wait(pid_t pid);

// Reads up to `size` bytes at `address` in the traced process's memory;
// gives how many it read, or -1.
ssize_t read_memory(pid_t pid, std::uint64_t address, void* into,
                    std::size_t size);

// The string at `address` in the traced process's memory, up to its NUL;
// "" where it cannot be read.
std::string string_at(pid_t pid, std::uint64_t address);

#endif  // ROMLINK_TESTS_TRACER_H_
