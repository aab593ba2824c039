// How the output file comes to hold the image. A regular file, or a name
// with nothing behind it yet, is replaced whole by a new file, so that a
// failed, killed or concurrent run never leaves a cut-off executable and a
// running one can be rebuilt. What is no plain file, or has other names, is
// written in place.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "run_romlink.h"
#include "shared_directory_guards.h"
#include "tracer.h"

namespace {

const std::vector<std::string> kBuild = {
    "--beg", "b", "--rom", "r", "--end", "e", "--csv", "c", "o"};

std::string link_text(const std::string& path) {
  char text[4096];
  ssize_t length = ::readlink(path.c_str(), text, sizeof text);
  return length < 0 ? "" : std::string(text, static_cast<std::size_t>(length));
}

ino_t inode_of(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

bool is_running_file(pid_t pid, const std::string& path) {
  return link_text("/proc/" + std::to_string(pid) + "/exe") ==
         std::filesystem::canonical(path).string();
}

struct RunningCase {
  const char* name;
  // Changes the output's directory once the program is running; gives
  // what the machine lacks for it, or "".
  // cppcheck-suppress unusedStructMember
  std::string (*then)(const Workspace& ws);
};

void PrintTo(const RunningCase& c, std::ostream* os) { *os << c.name; }

const RunningCase kRunning[] = {
    {"as_it_was_made", [](const Workspace&) { return std::string(); }},
    // A new file would get the list from the directory, which the old one
    // lacks; it must not keep it.
    {"in_a_directory_given_a_default_acl_since",
     [](const Workspace& ws) {
       if (tool_path("setfacl").empty()) return std::string("setfacl");
       const Outcome set =
           run_tool("setfacl", {"-d", "-m", "u:65534:rwx", ws.dir.root});
       return set.status == 0 ? std::string()
                              : "a file system that keeps ACLs: " + set.err;
     }},
};

class RunningOutput : public testing::TestWithParam<RunningCase> {};

TEST_P(RunningOutput, IsRebuilt) {
  REPLACES_EXISTING_OUTPUTS();
  POSIX_ONLY("a Linux program and /proc; Windows has its own case");
  Workspace ws;
  write_file(ws.path("o"), read_file("/bin/sleep"));
  ASSERT_EQ(::chmod(ws.path("o").c_str(), 0755), 0);
  Invocation sleeper = ws.run({"60"});
  sleeper.program = ws.path("o");
  sleeper.argv0 = "o";
  StartedRun running = start_romlink(sleeper);
  for (int i = 0; i < 10000 && !is_running_file(running.pid, ws.path("o")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(is_running_file(running.pid, ws.path("o")));
  const std::string lacking = GetParam().then(ws);

  Outcome outcome = ws.romlink(kBuild);
  ::kill(running.pid, SIGKILL);
  finish_romlink(running);
  if (!lacking.empty()) GTEST_SKIP() << "needs " << lacking;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(read_file(ws.path("o")), ws.begin + ws.rom + ws.end);
  EXPECT_EQ(mode_of(ws.path("o")), 0755u);
  EXPECT_EQ(
      ::getxattr(ws.path("o").c_str(), "system.posix_acl_access", nullptr, 0),
      -1)
      << "the output has an access list, which the old one had not";
}

INSTANTIATE_TEST_SUITE_P(Cases, RunningOutput, testing::ValuesIn(kRunning),
                         [](const auto& test) { return test.param.name; });

struct LinkCase {
  const char* name;
  // name -> link text, made in this order in a workspace that has sub/t
  std::vector<std::pair<std::string, std::string>> links;
  const char* output;
  const char* target;  // the file that must end up holding the image
  mode_t mode;         // its mode afterwards (umask 022)
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

const LinkCase kLinkCases[] = {
    {"relative", {{"o", "sub/t"}}, "o", "sub/t", 0700},
    {"chain", {{"o", "l2"}, {"l2", "sub/t"}}, "o", "sub/t", 0700},
    {"relative_to_the_link", {{"sub/l", "t"}}, "sub/l", "sub/t", 0700},
    // Each link's text is taken from that link's own directory: l2's "t"
    // means sub/t, not a/t.
    {"chain_across_directories",
     {{"o", "a/l1"}, {"a/l1", "../sub/l2"}, {"sub/l2", "t"}},
     "o",
     "sub/t",
     0700},
    {"dangling", {{"o", "sub/new"}}, "o", "sub/new", 0755},
};

class SymbolicLinkOutput : public testing::TestWithParam<LinkCase> {};

TEST_P(SymbolicLinkOutput, StaysALinkAndItsFileIsReplaced) {
  REPLACES_EXISTING_OUTPUTS();
  POSIX_ONLY("symbolic links");
  const LinkCase& c = GetParam();
  Workspace ws;
  ASSERT_EQ(::mkdir(ws.path("sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(ws.path("a").c_str(), 0755), 0);
  write_file(ws.path("sub/t"), "old target");
  ASSERT_EQ(::chmod(ws.path("sub/t").c_str(), 0700), 0);
  const ino_t old_target = inode_of(ws.path("sub/t"));
  for (const auto& [name, text] : c.links)
    ASSERT_EQ(::symlink(text.c_str(), ws.path(name).c_str()), 0);
  Outcome outcome = ws.romlink(
      {"--beg", "b", "--rom", "r", "--end", "e", "--csv", "c", c.output});
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  for (const auto& [name, text] : c.links)
    EXPECT_EQ(link_text(ws.path(name)), text);
  EXPECT_EQ(read_file(ws.path(c.target)), ws.begin + ws.rom + ws.end);
  EXPECT_EQ(mode_of(ws.path(c.target)), c.mode);
  // Replaced whole, not written in place: a new file took the name.
  EXPECT_NE(inode_of(ws.path(c.target)), old_target);
  EXPECT_EQ(leftovers(ws.dir.root), std::vector<std::string>{});
  EXPECT_EQ(leftovers(ws.path("sub")), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, SymbolicLinkOutput,
                         testing::ValuesIn(kLinkCases),
                         [](const auto& test) { return test.param.name; });

TEST(Replacement, AnExistingFileKeepsItsOwnerGroupAndModeUnderRoot) {
  POSIX_ONLY("owners and permission bits");
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  Workspace ws;
  write_file(ws.path("o"), "old");
  ASSERT_EQ(::chown(ws.path("o").c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(ws.path("o").c_str(), 06751), 0);
  EXPECT_EQ(ws.romlink(kBuild).status, 0);
  struct stat info {};
  ASSERT_EQ(::stat(ws.path("o").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 1234u);
  EXPECT_EQ(info.st_gid, 5678u);
  EXPECT_EQ(info.st_mode & 07777, 06751u);
  EXPECT_EQ(read_file(ws.path("o")), ws.begin + ws.rom + ws.end);
}

// Starts romlink with `args` in `directory`, traced by this process and
// stopped before its first instruction, its standard output on /dev/null
// and its standard error on `error_file`.
pid_t start_traced_romlink(const std::vector<std::string>& args,
                           const std::string& directory,
                           const std::string& error_file = "/dev/null") {
  std::vector<std::string> argv = {ROMLINK_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int err = ::open(error_file.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = out < 0 || err < 0
                        ? kNotStarted
                        : start_traced(argv, directory, out, err);
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  return pid;
}

// Whether `info` is the entry to the system call `number`.
bool entering(const __ptrace_syscall_info& info, long number) {
  return info.op == PTRACE_SYSCALL_INFO_ENTRY &&
         info.entry.nr == static_cast<__u64>(number);
}

bool hold_before_system_call(pid_t pid, long number) {
  return hold_at(pid, [number](const __ptrace_syscall_info& info) {
    return entering(info, number);
  });
}

// The name of the file that the entered system call `info` is about to
// create, when it is an openat that may create one; "" otherwise.
std::string name_about_to_be_created(pid_t pid,
                                     const __ptrace_syscall_info& info) {
  if (!entering(info, SYS_openat) || (info.entry.args[2] & O_CREAT) == 0)
    return "";
  return string_at(pid, info.entry.args[1]);
}

// Lets the traced romlink `pid`, started in `ws`, run until it first goes
// to create a file whose name holds ".romlink-", its temporary file, and
// makes that name a symbolic link to `target` just before, as another user
// racing for the name could. Tracing ends there. Gives the run's exit
// status, or -2 when it could not be waited for.
int plant_a_link_at_the_temporary_name(pid_t pid, const Workspace& ws,
                                       const std::string& target,
                                       std::string* planted) {
  std::string name;
  if (hold_at(pid, [&](const __ptrace_syscall_info& info) {
        name = name_about_to_be_created(pid, info);
        return name.find(".romlink-") != std::string::npos;
      })) {
    *planted = name[0] == '/' ? name : ws.path(name);
    if (::symlink(target.c_str(), planted->c_str()) != 0) planted->clear();
  }
  return release_and_wait(pid);
}

// The temporary file is made only where no file or link was: a link that
// another user puts under its name in the meantime is neither followed nor
// turned into the output.
TEST(Replacement, ALinkPlantedUnderTheTemporaryNameIsNotFollowed) {
  POSIX_ONLY("symbolic links and ptrace");
  NOT_UNDER_AN_EMULATOR("QEMU does not let its programs be traced");
  Workspace ws;
  write_file(ws.path("victim"), "not romlink's");
  ASSERT_EQ(::chmod(ws.path("victim").c_str(), 0600), 0);
  const pid_t pid = start_traced_romlink(kBuild, ws.dir.root);
  if (pid == kTracingRefused) GTEST_SKIP() << "this system refuses ptrace";
  ASSERT_GT(pid, 0);
  std::string planted;
  const int status =
      plant_a_link_at_the_temporary_name(pid, ws, ws.path("victim"), &planted);
  ASSERT_FALSE(planted.empty()) << "romlink made no temporary file";
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(read_file(ws.path("victim")) == "not romlink's")
      << "romlink wrote through the link";
  EXPECT_EQ(mode_of(ws.path("victim")), 0600u);
  EXPECT_EQ(link_text(planted), ws.path("victim"));
  struct stat output {};
  ASSERT_EQ(::lstat(ws.path("o").c_str(), &output), 0);
  EXPECT_TRUE(S_ISREG(output.st_mode)) << "the output is not a plain file";
  EXPECT_EQ(read_file(ws.path("o")), ws.begin + ws.rom + ws.end);
}

// What changes at the output's name while the image is written is the
// system's to keep, as it would be with a write in place: a mode changed
// on the old file, which the new file then takes, or a file with a second
// name made where there was none, which then gets the image in place.
// Each is made here once the image is written and the new file has its
// mode, when romlink keeps a descriptor to read it again, just before the
// new file would take the name.
TEST(Replacement, ChangesAtTheNameWhileTheImageIsWrittenAreKept) {
  REPLACES_EXISTING_OUTPUTS();
  POSIX_ONLY("modes and ptrace");
  NOT_UNDER_AN_EMULATOR("QEMU does not let its programs be traced");
  const std::string image_of_kBuild = [] {
    Workspace ws;
    return ws.begin + ws.rom + ws.end;
  }();
  {
    Workspace ws;
    write_file(ws.path("o"), "old");
    ASSERT_EQ(::chmod(ws.path("o").c_str(), 0644), 0);
    const pid_t pid = start_traced_romlink(kBuild, ws.dir.root);
    if (pid == kTracingRefused) GTEST_SKIP() << "this system refuses ptrace";
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(hold_before_system_call(pid, SYS_fcntl));
    ASSERT_EQ(::chmod(ws.path("o").c_str(), 0600), 0);
    EXPECT_EQ(release_and_wait(pid), 0);
    EXPECT_EQ(mode_of(ws.path("o")), 0600u);
    EXPECT_EQ(read_file(ws.path("o")), image_of_kBuild);
    EXPECT_EQ(leftovers(ws.dir.root), std::vector<std::string>{});
  }
  {
    Workspace ws;
    const pid_t pid = start_traced_romlink(kBuild, ws.dir.root);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(hold_before_system_call(pid, SYS_fcntl));
    write_file(ws.path("o"), "made meanwhile");
    ASSERT_EQ(::chmod(ws.path("o").c_str(), 0640), 0);
    ASSERT_EQ(::link(ws.path("o").c_str(), ws.path("other").c_str()), 0);
    EXPECT_EQ(release_and_wait(pid), 0);
    EXPECT_EQ(mode_of(ws.path("o")), 0640u);
    EXPECT_EQ(read_file(ws.path("other")), image_of_kBuild);
    EXPECT_EQ(leftovers(ws.dir.root), std::vector<std::string>{});
  }
}

// Gives the run of `ws` a beginning part of its own, `size` bytes of the
// pattern `seed`, so that its image differs from every other run's.
void give_its_own_image(Workspace& ws, std::size_t size, unsigned seed) {
  ws.begin = pattern_bytes(size, seed);
  write_file(ws.path("b"), ws.begin);
}

struct AtOnceCase {
  const char* name;
  bool second_name;  // the output has another name, and is written in place
};

void PrintTo(const AtOnceCase& c, std::ostream* os) { *os << c.name; }

class RunsAtOnce : public testing::TestWithParam<AtOnceCase> {};

// However their steps interleave, runs writing one output at once leave one
// run's image, whole, under every name: replaced, each run that finds
// another's file at the name looks at it afresh; written in place, the
// runs take turns. A guard only: the held cases below show each step.
TEST_P(RunsAtOnce, LeaveOneWholeImage) {
  const AtOnceCase& c = GetParam();
  const std::size_t runs =
      std::max<std::size_t>(16, std::thread::hardware_concurrency());
  TempDir shared;
  write_file(shared.path("o"), "old");
  if (c.second_name) {
    ASSERT_EQ(::link(shared.path("o").c_str(), shared.path("o2").c_str()), 0);
  }
  std::vector<Workspace> spaces(runs);
  std::vector<std::string> images;
  for (std::size_t i = 0; i < runs; ++i) {
    give_its_own_image(spaces[i], 300000 + i * 1000, static_cast<unsigned>(i));
    images.push_back(spaces[i].begin + spaces[i].rom + spaces[i].end);
  }
  // All are started before any is waited for, from this one thread: a
  // process that forks while other threads run can hang under QEMU.
  std::vector<StartedRun> started;
  for (std::size_t i = 0; i < runs; ++i)
    started.push_back(
        start_romlink(spaces[i].run({"--beg", "b", "--rom", "r", "--end", "e",
                                     "--csv", "c", shared.path("o")})));
  for (StartedRun& run : started) {
    Outcome outcome = finish_romlink(run);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
  }
  const std::string written = read_file(shared.path("o"));
  EXPECT_NE(std::find(images.begin(), images.end(), written), images.end())
      << "the output holds " << written.size() << " bytes of no run's image";
  if (c.second_name) {
    EXPECT_EQ(read_file(shared.path("o2")), written);
    EXPECT_EQ(names_in(shared.root), (std::vector<std::string>{"o", "o2"}));
  } else {
    EXPECT_EQ(names_in(shared.root), std::vector<std::string>{"o"});
  }
}

const AtOnceCase kAtOnce[] = {
    {"replaced", false},
    {"written_in_place", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, RunsAtOnce, testing::ValuesIn(kAtOnce),
                         [](const auto& test) { return test.param.name; });

// Whether the entered system call `info` opens the output "o" for reading
// only: the look at the old file that the new one is to match.
bool opens_the_old_file_to_read(pid_t pid, const __ptrace_syscall_info& info) {
  return entering(info, SYS_openat) &&
         (info.entry.args[2] & (O_ACCMODE | O_CREAT)) == O_RDONLY &&
         (info.entry.args[2] & O_NOFOLLOW) != 0 &&
         string_at(pid, info.entry.args[1]) == "o";
}

// A run held as it goes to look at the old file, while another run
// replaces the output, finds that run's file there afterwards: one it may
// replace as well, and does, rather than write over it in place. A reader
// of the other run's file keeps reading that run's image.
TEST(Replacement, ARunHeldWhileAnotherReplacesTheOutputReplacesItToo) {
  REPLACES_EXISTING_OUTPUTS();
  POSIX_ONLY("ptrace");
  NOT_UNDER_AN_EMULATOR("QEMU does not let its programs be traced");
  Workspace held;
  Workspace other;
  give_its_own_image(other, 5000, 7);
  write_file(held.path("o"), "old");
  const pid_t pid = start_traced_romlink(kBuild, held.dir.root);
  if (pid == kTracingRefused) GTEST_SKIP() << "this system refuses ptrace";
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(hold_at(pid, [pid](const __ptrace_syscall_info& info) {
    return opens_the_old_file_to_read(pid, info);
  }));
  Outcome outcome =
      other.romlink({"--beg", "b", "--rom", "r", "--csv", "c", held.path("o")});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const int reader = ::open(held.path("o").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(release_and_wait(pid), 0);
  EXPECT_EQ(read_file(held.path("o")), held.begin + held.rom + held.end);
  std::string still(other.begin.size() + other.rom.size() + 1, '\0');
  const ssize_t count = ::pread(reader, still.data(), still.size(), 0);
  ::close(reader);
  still.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
  EXPECT_EQ(still, other.begin + other.rom)
      << "the held run wrote over the other run's file in place";
  EXPECT_EQ(leftovers(held.dir.root), std::vector<std::string>{});
}

// The system call that the process `pid` is in, from /proc, or -1.
long system_call_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  std::istringstream words(file_exists(path) ? read_file(path) : "");
  long number = -1;
  if (!(words >> number)) return -1;
  return number;
}

// Two runs into an output with a second name, which both write in place:
// while the first is held after taking its turn, the second waits, and
// writes only once the first is done, so that the output ends as one
// run's image, whole, under both names.
TEST(Replacement, RunsWritingInPlaceTakeTurns) {
  POSIX_ONLY("ptrace and /proc");
  NOT_UNDER_AN_EMULATOR("QEMU does not let its programs be traced");
  Workspace first;
  Workspace second;
  give_its_own_image(second, 7000, 5);
  write_file(first.path("o"), "old");
  ASSERT_EQ(::link(first.path("o").c_str(), first.path("o2").c_str()), 0);
  const pid_t pid = start_traced_romlink(kBuild, first.dir.root);
  if (pid == kTracingRefused) GTEST_SKIP() << "this system refuses ptrace";
  ASSERT_GT(pid, 0);
  bool locked = false;
  ASSERT_TRUE(hold_at(pid, [&locked](const __ptrace_syscall_info& info) {
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY) return false;
    if (locked) return true;
    locked = entering(info, SYS_flock);
    return false;
  }));
  StartedRun waiting = start_romlink(
      second.run({"--beg", "b", "--rom", "r", "--csv", "c", first.path("o")}));
  long call = -1;
  for (int i = 0; i < 10000; ++i) {
    call = system_call_of(waiting.pid);
    if (call == SYS_clock_nanosleep || call == SYS_nanosleep) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(call == SYS_clock_nanosleep || call == SYS_nanosleep)
      << "the second run is not waiting its turn (in system call " << call
      << ")";
  EXPECT_EQ(read_file(first.path("o")), "old");
  EXPECT_EQ(release_and_wait(pid), 0);
  Outcome outcome = finish_romlink(waiting);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(read_file(first.path("o")), second.begin + second.rom);
  EXPECT_EQ(read_file(first.path("o2")), second.begin + second.rom);
}

// The old output gone and something the image cannot be written into at
// its name, once the new file is finished: no rename and no write in place
// can take the image, which stays in the new file, named, with status 1.
TEST(Replacement, AnImageThatCanGoNowhereStaysInItsNewFile) {
  REPLACES_EXISTING_OUTPUTS();
  POSIX_ONLY("ptrace");
  NOT_UNDER_AN_EMULATOR("QEMU does not let its programs be traced");
  Workspace ws;
  write_file(ws.path("o"), "old");
  TempDir errors;
  const pid_t pid =
      start_traced_romlink(kBuild, ws.dir.root, errors.path("stderr"));
  if (pid == kTracingRefused) GTEST_SKIP() << "this system refuses ptrace";
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(hold_before_system_call(pid, SYS_fcntl));
  ASSERT_EQ(::unlink(ws.path("o").c_str()), 0);
  ASSERT_EQ(::mkdir(ws.path("o").c_str(), 0755), 0);
  const std::vector<std::string> left = leftovers(ws.dir.root);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(release_and_wait(pid), 1);
  const std::string error = std::strerror(EISDIR);
  EXPECT_EQ(read_file(errors.path("stderr")),
            "Unable to write binary o: " + error +
                "\nImage kept in temporary file " + left[0] + ": " + error +
                "\n");
  EXPECT_EQ(leftovers(ws.dir.root), left);
  EXPECT_EQ(read_file(ws.path(left[0])), ws.begin + ws.rom + ws.end);
}

// A count of pages that /proc/vmstat gives, or -1 where it gives none.
long long vm_pages(const std::string& counter) {
  std::istringstream counters(
      file_exists("/proc/vmstat") ? read_file("/proc/vmstat") : "");
  std::string name;
  long long value = 0;
  while (counters >> name >> value)
    if (name == counter) return value;
  return -1;
}

// Writes `length` bytes to a new file at `path` a piece at a time, and
// leaves them in the cache, not yet written back.
void write_large_file(const std::string& path, std::size_t length) {
  const std::string piece = pattern_bytes(std::size_t{1} << 20, 9);
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  for (std::size_t written = 0; written < length; written += piece.size())
    ASSERT_EQ(::write(fd, piece.data(), piece.size()),
              static_cast<ssize_t>(piece.size()));
  ASSERT_EQ(::close(fd), 0);
}

// A rebuild moments after the last build finds the old output still in the
// cache, not yet written back. Once replaced it is never read again:
// writing it to disk first would cost as much as the build itself.
TEST(Replacement, AnOldOutputStillInTheCacheIsNotWrittenToDisk) {
  POSIX_ONLY("/proc/vmstat");
  NATIVE_ONLY();
  if (vm_pages("nr_written") < 0 || vm_pages("nr_dirty") < 0)
    GTEST_SKIP() << "/proc/vmstat counts no pages written or dirty";
  constexpr std::size_t kOldOutput = std::size_t{256} << 20;
  const auto old_pages =
      static_cast<long long>(kOldOutput) / ::sysconf(_SC_PAGESIZE);
  Workspace ws;
  const long long dirty_before = vm_pages("nr_dirty");
  ASSERT_NO_FATAL_FAILURE(write_large_file(ws.path("o"), kOldOutput));
  if (vm_pages("nr_dirty") - dirty_before < old_pages * 3 / 4)
    GTEST_SKIP() << "this system already writes the old output back by "
                    "itself (too little memory for its dirty pages)";
  const long long written_before = vm_pages("nr_written");
  Outcome outcome = ws.romlink(kBuild);
  const long long written = vm_pages("nr_written") - written_before;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(read_file(ws.path("o")), ws.begin + ws.rom + ws.end);
  // Other processes write meanwhile too: a margin for them.
  EXPECT_LT(written, old_pages / 4)
      << written << " pages written to disk during the run; the old output "
      << "had " << old_pages;
}

TEST(InPlace, AFileWithOtherNamesIsRewrittenForEveryName) {
  POSIX_ONLY("hard links made with link(2)");
  Workspace ws;
  write_file(ws.path("o"), "old");
  ASSERT_EQ(::link(ws.path("o").c_str(), ws.path("other").c_str()), 0);
  EXPECT_EQ(ws.romlink(kBuild).status, 0);
  EXPECT_EQ(read_file(ws.path("o")), ws.begin + ws.rom + ws.end);
  EXPECT_EQ(read_file(ws.path("other")), ws.begin + ws.rom + ws.end);
  EXPECT_EQ(leftovers(ws.dir.root), std::vector<std::string>{});
}

TEST(InPlace, ANamedPipeReceivesTheImage) {
  POSIX_ONLY("named pipes");
  Workspace ws;
  ASSERT_EQ(::mkfifo(ws.path("o").c_str(), 0644), 0);
  std::string received;
  // Started before the reader: forking while other threads run can hang
  // under QEMU.
  StartedRun started = start_romlink(ws.run(kBuild));
  std::thread reader([&] { received = read_file(ws.path("o")); });
  Outcome outcome = finish_romlink(started);
  reader.join();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(received, ws.begin + ws.rom + ws.end);
  struct stat info {};
  ASSERT_EQ(::lstat(ws.path("o").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(leftovers(ws.dir.root), std::vector<std::string>{});
}

TEST(InPlace, DevicesAndStandardOutputAreWrittenInPlace) {
  POSIX_ONLY("/dev files; Windows has its own case");
  Workspace ws;
  std::vector<std::string> args = kBuild;
  args.back() = "/dev/null";
  Outcome outcome = ws.romlink(args);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);

  args.back() = "/dev/stdout";
  Invocation run = ws.run(args);
  run.out = Sink::pipe;
  outcome = run_romlink(run);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out,
            "b: 10 bytes.\nr: 4096 bytes.\ne: 5 bytes.\n"
            "/dev/stdout: 4111 bytes.\n" +
                ws.begin + ws.rom + ws.end);
}

// The temporary name is longer than a name may be, as no temporary file
// can be made in a read-only directory either: the file is written in place.
TEST(InPlace, WhereNoTemporaryFileCanBeMadeTheOutputIsWrittenInPlace) {
  Workspace ws;
  const std::string longest(250, 'n');
  write_file(ws.path(longest), "old");
  ASSERT_EQ(::chmod(ws.path(longest).c_str(), 0640), 0);
  std::vector<std::string> args = kBuild;
  args.back() = longest;
  Outcome outcome = ws.romlink(args);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(read_file(ws.path(longest)), ws.begin + ws.rom + ws.end);
  EXPECT_EQ(mode_of(ws.path(longest)), 0640u);
  EXPECT_EQ(leftovers(ws.dir.root), std::vector<std::string>{});
}

// A beginning part large enough that the image takes a while to write.
constexpr off_t kSlowPart = off_t{256} << 20;

// A build of a large image over the output "o".
Invocation slow_build(const Workspace& ws) {
  write_file(ws.path("big"), "");
  EXPECT_EQ(::truncate(ws.path("big").c_str(), kSlowPart), 0);
  return ws.run({"--beg", "big", "--rom", "r", "--csv", "c", "o"});
}

// Waits until the run's temporary file holds some bytes: the run is then
// in the middle of the write. Gives the file's name, or "" when the run
// ended first.
std::string wait_for_the_write(const Workspace& ws, const StartedRun& run) {
  for (int i = 0; i < 60000; ++i) {
    for (const std::string& name : leftovers(ws.dir.root)) {
      struct stat info {};
      if (::stat(ws.path(name).c_str(), &info) == 0 && info.st_size > 0)
        return name;
    }
    siginfo_t ended{};
    if (::waitid(P_PID, static_cast<id_t>(run.pid), &ended,
                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended.si_pid != 0)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return "";
}

class Interrupted : public testing::TestWithParam<int> {};

// Every signal that ends a process unless caught removes the temporary
// file, then ends the process as it would have: those that end a run in
// the ordinary way (an interrupt, kill's default, a closed terminal), a
// quit from the terminal, which also dumps core, and those a script or a
// timer may send.
TEST_P(Interrupted, LeavesTheOldFileAndNoTemporaryFile) {
  REPLACES_EXISTING_OUTPUTS();
  POSIX_ONLY("signals");
  const int signal_number = GetParam();
  Workspace ws;
  write_file(ws.path("o"), "old");
  ASSERT_EQ(::chmod(ws.path("o").c_str(), 0750), 0);
  StartedRun started = start_romlink(slow_build(ws));
  ASSERT_NE(wait_for_the_write(ws, started), "");
  ASSERT_EQ(::kill(started.pid, signal_number), 0);
  Outcome outcome = finish_romlink(started);
  EXPECT_EQ(outcome.status, 128 + signal_number);
  EXPECT_EQ(read_file(ws.path("o")), "old");
  EXPECT_EQ(mode_of(ws.path("o")), 0750u);
  EXPECT_EQ(leftovers(ws.dir.root), std::vector<std::string>{});
}

#ifdef ROMLINK_CATCHES_LINUX_SIGNALS
constexpr bool kCatchesLinuxSignals = true;
#else
constexpr bool kCatchesLinuxSignals = false;
#endif

// The signals above, and where romlink knows Linux's own, those too: the
// power failure, stack fault and I/O signals, and the real-time ones from
// first to last (but for the last ones under QEMU, which keeps them for
// itself and never hands them on).
std::vector<int> ending_signals() {
  std::vector<int> signals = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT,
                              SIGUSR1, SIGUSR2, SIGALRM};
  if (!kCatchesLinuxSignals) return signals;
  for (int signal_number : {SIGPWR, SIGSTKFLT, SIGIO, SIGRTMIN, SIGRTMIN + 1})
    signals.push_back(signal_number);
  if (kUnderEmulator) return signals;
  for (int signal_number : {SIGRTMAX - 1, SIGRTMAX})
    signals.push_back(signal_number);
  return signals;
}

std::string signal_name(int signal_number) {
  if (const char* name = sigabbrev_np(signal_number)) return name;
  return signal_number - SIGRTMIN < SIGRTMAX - signal_number
             ? "RTMIN_" + std::to_string(signal_number - SIGRTMIN)
             : "RTMAX_" + std::to_string(SIGRTMAX - signal_number);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         testing::ValuesIn(ending_signals()),
                         [](const auto& test) {
                           return signal_name(test.param);
                         });

// SIGKILL cannot be caught: the temporary file stays, but the output is
// still the old file, whole.
TEST(Killed, LeavesTheOldFileAndAtMostOneTemporaryFile) {
  REPLACES_EXISTING_OUTPUTS();
  POSIX_ONLY("signals");
  Workspace ws;
  write_file(ws.path("o"), "old");
  StartedRun started = start_romlink(slow_build(ws));
  const std::string temporary = wait_for_the_write(ws, started);
  ASSERT_NE(temporary, "");
  ASSERT_EQ(::kill(started.pid, SIGKILL), 0);
  EXPECT_EQ(finish_romlink(started).status, 128 + SIGKILL);
  EXPECT_EQ(read_file(ws.path("o")), "old");
  EXPECT_LE(leftovers(ws.dir.root).size(), 1u);
  // The name says whose it is: the output's name and ours.
  EXPECT_EQ(temporary.rfind("o.romlink-", 0), 0u) << temporary;
}

// Written in place, the output takes the image's length only as the image
// is written: the space taken ahead for it must not lengthen the file, or a
// run ended partway would leave a file of the image's length that ends in
// zeros the image never reached.
TEST(InterruptedInPlace, LeavesNoLengthTheImageDidNotReach) {
  POSIX_ONLY("signals");
  Workspace ws;
  write_file(ws.path("o"), "old");
  ASSERT_EQ(::link(ws.path("o").c_str(), ws.path("o2").c_str()), 0);
  StartedRun started = start_romlink(slow_build(ws));
  const auto length = [&] {
    struct stat info {};
    return ::stat(ws.path("o").c_str(), &info) == 0 ? info.st_size : off_t{0};
  };
  for (int i = 0; i < 60000 && length() <= 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(::kill(started.pid, SIGTERM), 0);
  EXPECT_EQ(finish_romlink(started).status, 128 + SIGTERM);
  const off_t full = kSlowPart + 4096;
  if (length() == full) {
    // Then the ROM image, last, must have been written.
    const int fd = ::open(ws.path("o").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string last(4096, '\0');
    EXPECT_EQ(::pread(fd, last.data(), last.size(), kSlowPart), 4096);
    ::close(fd);
    EXPECT_NE(last, std::string(4096, '\0'))
        << "the output has the image's length, and zeros where its ROM goes";
  }
}

// nohup and background jobs ignore SIGHUP; a build started so must not be
// ended by it.
TEST(IgnoredHangup, DoesNotEndTheRun) {
  REPLACES_EXISTING_OUTPUTS();
  POSIX_ONLY("signals");
  Workspace ws;
  write_file(ws.path("o"), "old");
  Invocation run = slow_build(ws);
  run.ignored_signals = {SIGHUP};
  StartedRun started = start_romlink(run);
  ASSERT_NE(wait_for_the_write(ws, started), "");
  ASSERT_EQ(::kill(started.pid, SIGHUP), 0);
  Outcome outcome = finish_romlink(started);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(read_file(ws.path("o")).size(),
            static_cast<std::size_t>(kSlowPart) + 4096);
  EXPECT_EQ(leftovers(ws.dir.root), std::vector<std::string>{});
}

// Runs `act` in a child process as user and group `kNobody`; true when it
// succeeded there.
template <typename Act>
bool as_nobody(Act act) {
  const pid_t child = ::fork();
  if (child == 0) {
    const bool done = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 &&
                      ::setuid(kNobody) == 0 && act();
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

uid_t owner_of(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : 0;
}

// A workspace with a world-writable sticky directory "s", as /tmp is, run
// by root with the system's guards for such directories switched on.
class SharedDirectory : public testing::Test {
 protected:
  void SetUp() override {
    POSIX_ONLY("owners and sticky directories");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
    guards_ = std::make_unique<SharedDirectoryGuards>();
    if (!guards_->on())
      GTEST_SKIP() << "cannot switch on fs.protected_symlinks and "
                      "fs.protected_regular";
    ASSERT_EQ(::mkdir(ws.path("s").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(ws.path("s").c_str(), 01777), 0);
  }

  Workspace ws;

 private:
  std::unique_ptr<SharedDirectoryGuards> guards_;
};

// Another user has planted a link to one of root's files in "s", and left
// a file of their own there. The system refuses root's shell to write
// through either name; romlink, which follows links and replaces files by
// itself, must refuse as well.
TEST_F(SharedDirectory, AnotherUsersLinkOrFileIsNeitherFollowedNorReplaced) {
  write_file(ws.path("victim"), "root's own file");
  ASSERT_EQ(::chmod(ws.path("victim").c_str(), 0640), 0);
  const std::string link = ws.path("s/game");
  const std::string file = ws.path("s/game2");
  const std::string victim = ws.path("victim");
  ASSERT_TRUE(as_nobody([&] {
    ::umask(0);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    return ::symlink(victim.c_str(), link.c_str()) == 0 && fd >= 0 &&
           ::write(fd, "theirs", 6) == 6 && ::close(fd) == 0;
  }));
  const ino_t victim_inode = inode_of(victim);
  const ino_t file_inode = inode_of(file);

  for (const char* output : {"s/game", "s/game2"}) {
    std::vector<std::string> args = kBuild;
    args.back() = output;
    Outcome outcome = ws.romlink(args);
    EXPECT_EQ(outcome.err, std::string("Unable to create binary ") + output +
                               ": Permission denied\n");
    EXPECT_EQ(outcome.status, 1);
  }
  EXPECT_EQ(read_file(victim), "root's own file");
  EXPECT_EQ(inode_of(victim), victim_inode);
  EXPECT_EQ(mode_of(victim), 0640u);
  EXPECT_EQ(owner_of(victim), 0u);
  EXPECT_EQ(link_text(link), victim);
  EXPECT_EQ(owner_of(link), kNobody);
  EXPECT_EQ(read_file(file), "theirs");
  EXPECT_EQ(inode_of(file), file_inode);
  EXPECT_EQ(owner_of(file), kNobody);
  EXPECT_EQ(mode_of(file), 0666u);
  EXPECT_EQ(leftovers(ws.path("s")), std::vector<std::string>{});
  EXPECT_EQ(leftovers(ws.dir.root), std::vector<std::string>{});
}

// One's own link and file in the same directory are replaced whole, as
// anywhere else.
TEST_F(SharedDirectory, OnesOwnLinkAndFileAreStillReplacedWhole) {
  REPLACES_EXISTING_OUTPUTS();
  write_file(ws.path("mine"), "old");
  write_file(ws.path("s/own"), "old");
  ASSERT_EQ(::symlink("../mine", ws.path("s/link").c_str()), 0);
  const ino_t target_inode = inode_of(ws.path("mine"));
  const ino_t file_inode = inode_of(ws.path("s/own"));
  for (const char* output : {"s/link", "s/own"}) {
    std::vector<std::string> args = kBuild;
    args.back() = output;
    Outcome outcome = ws.romlink(args);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
  }
  EXPECT_EQ(link_text(ws.path("s/link")), "../mine");
  EXPECT_EQ(read_file(ws.path("mine")), ws.begin + ws.rom + ws.end);
  EXPECT_NE(inode_of(ws.path("mine")), target_inode);
  EXPECT_EQ(read_file(ws.path("s/own")), ws.begin + ws.rom + ws.end);
  EXPECT_NE(inode_of(ws.path("s/own")), file_inode);
  EXPECT_EQ(leftovers(ws.path("s")), std::vector<std::string>{});
}

}  // namespace
