// Rebuilding an existing output must leave what the shell's `cat IMAGE >
// OUTPUT`, run by the same user with the same groups, leaves: the same
// bytes, owner, group, mode, ACL and extended attributes, and the same kind
// of thing at the path. Where a new file could not be made to match, the
// output is written in place as the shell writes it. Each case builds the
// same old output twice, writes it once each way, and compares.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "run_romlink.h"
#include "shared_directory_guards.h"

namespace {

// Users and groups of the machine, by number only: no name is needed for
// the kernel to apply permissions.
constexpr uid_t kOwner = 40200;       // owns files that the caller does not
constexpr gid_t kGroup = 40124;       // a group that the caller may be in
constexpr uid_t kUser = 40300;        // the caller, when not root
constexpr gid_t kOtherGroup = 40500;  // a group that the caller is not in

// Who writes the output: a user (0: the test's own), their group and the
// groups they are a member of besides.
struct Caller {
  uid_t user = 0;
  gid_t group = 0;
  std::vector<gid_t> groups;
};

const Caller kAMemberOfGroup{kUser, kUser, {kUser, kGroup}};
const Caller kInNoOtherGroup{kUser, kUser, {kUser}};

// How the writer is started: as it is, as root of a user namespace of its
// own, in which only root is mapped, or by a shell that first opens
// descriptor 9 on the output for writing.
enum class Through { itself, user_namespace, descriptor_9 };

// Where one of the two writes happens, and what is to be undone after it,
// whatever happened: mounts taken down, flags cleared.
struct Site {
  explicit Site(std::string directory) : base(std::move(directory)) {}
  ~Site() {
    for (auto undo = undos.rbegin(); undo != undos.rend(); ++undo) (*undo)();
  }
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  std::string path(const std::string& name) const { return base + "/" + name; }

  std::string base;
  std::vector<std::function<void()>> undos;
};

const char* const kOld = "the old output\n";

// The file at `path`, made by the test and then given to `owner`; the mode
// is set last, as a change of owner clears the set-ID bits.
void make_file(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
  write_file(path, kOld);
  EXPECT_EQ(::chown(path.c_str(), owner, group), 0) << path;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void make_directory(const std::string& path, uid_t owner, gid_t group,
                    mode_t mode) {
  EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  EXPECT_EQ(::chown(path.c_str(), owner, group), 0) << path;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The set-up steps that the machine may lack: each gives what it lacks
// when it cannot be done, or "".

std::string set_acl(const std::string& path, const std::string& entries) {
  if (tool_path("setfacl").empty()) return "setfacl";
  const Outcome set = run_tool("setfacl", {"-m", entries, path});
  return set.status == 0 ? "" : "a file system that keeps ACLs: " + set.err;
}

std::string set_user_attribute(const std::string& path, const char* name,
                               const std::string& value) {
  if (::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0)
    return "";
  return std::string("a file system that keeps user.* attributes: ") +
         std::strerror(errno);
}

std::string bind_mount(Site& site, const std::string& source,
                       const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return std::string("mount --bind: ") + std::strerror(errno);
  site.undos.emplace_back([target] {
    if (::umount2(target.c_str(), 0) != 0)
      ::umount2(target.c_str(), MNT_DETACH);
  });
  return "";
}

// chattr +a, with the flag taken off again when the site is done with.
std::string make_append_only(Site& site, const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    if (fd >= 0) ::close(fd);
    return std::string("chattr: ") + std::strerror(errno);
  }
  const int append_only = flags | FS_APPEND_FL;
  if (::ioctl(fd, FS_IOC_SETFLAGS, &append_only) != 0) {
    std::string lacking = std::string("chattr +a: ") + std::strerror(errno);
    ::close(fd);
    return lacking;
  }
  site.undos.emplace_back([fd, flags] {
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
  });
  return "";
}

#ifdef ROMLINK_SEES_FILE_FLAGS
constexpr bool kSeesFileFlags = true;
#else
constexpr bool kSeesFileFlags = false;
#endif

struct ParityCase {
  const char* name;
  Caller caller = {};  // of both writes
  Through through = Through::itself;
  bool needs_root = true;
  bool guards = false;  // with the shared-directory guards switched on
  // Whether romlink can see the set-up before it writes only where the
  // system shows a file's flags (statx); elsewhere the rename is refused
  // after the write, and the image goes in place from the temporary file.
  bool seen_through_flags = false;
  // Whether there is no old output: romlink's new file is a program, which
  // the shell's is not, and has the execute bits that the mask allows.
  bool new_output = false;
  const char* output = "o";  // as the shell and romlink are given it
  const char* file = "o";    // where what is left is looked at
  // Makes the old output in a site; gives what the machine lacks, or "".
  std::string (*set_up)(Site& site) = nullptr;
};

void PrintTo(const ParityCase& c, std::ostream* os) { *os << c.name; }

const ParityCase kCases[] = {
    {.name = "an_acl_under_root",
     .set_up =
         [](Site& site) {
           make_file(site.path("o"), 0, 0, 0664);
           return set_acl(site.path("o"), "u:65534:rw,g::r,m::rw");
         }},
    {.name = "a_user_attribute",
     .set_up =
         [](Site& site) {
           make_file(site.path("o"), 0, 0, 0644);
           return set_user_attribute(site.path("o"), "user.origin", "kept");
         }},
    // The write drops the set-ID bits; the owner stays.
    {.name = "another_users_set_id_file_written_by_a_member_of_its_group",
     .caller = kAMemberOfGroup,
     .output = "d/o",
     .file = "d/o",
     .set_up =
         [](Site& site) {
           make_directory(site.path("d"), kOwner, kGroup, 0775);
           make_file(site.path("d/o"), kOwner, kGroup, 06775);
           return std::string();
         }},
    // Replaced, not written in place: the new file gets the set-ID bits
    // only to lose them as the old one would have to the write.
    {.name = "own_set_id_file_rebuilt_by_its_owner",
     .caller = kAMemberOfGroup,
     .output = "d/o",
     .file = "d/o",
     .set_up =
         [](Site& site) {
           make_directory(site.path("d"), kUser, kUser, 0755);
           make_file(site.path("d/o"), kUser, kGroup, 06775);
           return std::string();
         }},
    {.name = "own_file_in_a_set_group_id_directory_of_another_group",
     .caller = kInNoOtherGroup,
     .output = "d/o",
     .file = "d/o",
     .set_up =
         [](Site& site) {
           make_directory(site.path("d"), kUser, kOtherGroup, 02775);
           make_file(site.path("d/o"), kUser, kUser, 0664);
           return std::string();
         }},
    {.name = "the_directory_owners_file_in_a_sticky_directory",
     .caller = kInNoOtherGroup,
     .output = "s/o",
     .file = "s/o",
     .set_up =
         [](Site& site) {
           make_directory(site.path("s"), kOwner, kOwner, 01777);
           make_file(site.path("s/o"), kOwner, kOwner, 0666);
           return std::string();
         }},
    // Root of the namespace may write the file, but cannot give a new one
    // an owner that the namespace does not map.
    {.name = "an_owner_unmapped_in_a_user_namespace",
     .through = Through::user_namespace,
     .set_up =
         [](Site& site) {
           make_file(site.path("o"), kOwner, kGroup, 0666);
           return std::string();
         }},
    {.name = "a_bind_mounted_file",
     .set_up =
         [](Site& site) {
           make_file(site.path("mounted"), 0, 0, 0644);
           make_file(site.path("o"), 0, 0, 0600);
           return bind_mount(site, site.path("mounted"), site.path("o"));
         }},
    {.name = "a_file_in_an_append_only_directory",
     .seen_through_flags = true,
     .output = "d/o",
     .file = "d/o",
     .set_up =
         [](Site& site) {
           make_directory(site.path("d"), 0, 0, 0755);
           make_file(site.path("d/o"), 0, 0, 0644);
           return make_append_only(site, site.path("d"));
         }},
    // A new output: the directory takes new names, but lets none go.
    {.name = "a_new_output_in_an_append_only_directory",
     .seen_through_flags = true,
     .new_output = true,
     .output = "d/o",
     .file = "d/o",
     .set_up =
         [](Site& site) {
           make_directory(site.path("d"), 0, 0, 0755);
           return make_append_only(site, site.path("d"));
         }},
    {.name = "a_descriptor_as_dev_slash_slash_fd",
     .through = Through::descriptor_9,
     .needs_root = false,
     .output = "/dev//fd/9",
     .set_up =
         [](Site& site) {
           make_file(site.path("o"), ::geteuid(), ::getegid(), 0644);
           return std::string();
         }},
    {.name = "a_descriptor_through_dev_dot_dot_proc",
     .through = Through::descriptor_9,
     .needs_root = false,
     .output = "/dev/../proc/self/fd/9",
     .set_up =
         [](Site& site) {
           make_file(site.path("o"), ::geteuid(), ::getegid(), 0644);
           return std::string();
         }},
    {.name = "a_supplementary_group_kept_by_its_owner",
     .caller = kAMemberOfGroup,
     .output = "d/o",
     .file = "d/o",
     .set_up =
         [](Site& site) {
           make_directory(site.path("d"), kUser, kUser, 0755);
           make_file(site.path("d/o"), kUser, kGroup, 0664);
           return std::string();
         }},
    // The link is root's own and may be followed; the file at its end is
    // another user's, which the guards keep root's shell from opening.
    {.name = "own_link_to_another_users_file_in_a_sticky_directory",
     .guards = true,
     .output = "s/link",
     .file = "s/link",
     .set_up =
         [](Site& site) {
           make_directory(site.path("s"), 0, 0, 01777);
           make_file(site.path("s/theirs"), kOwner, kOwner, 0666);
           EXPECT_EQ(::symlink("theirs", site.path("s/link").c_str()), 0);
           return std::string();
         }},
};

// What a write leaves at a path: what is there, and the file it leads to.
struct Left {
  std::string entry;  // "a file", "a link to ...", "a mount point", "nothing"
  std::string bytes;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;         // the permission and set-ID bits
  std::string acl;         // as getfacl writes it, on one line; "" for none
  std::string xattrs;      // name=value of each user.* attribute
  std::string descriptor;  // where descriptor 9 pointed after the write
  std::string strays;      // temporary files left anywhere in the site
};

std::string attribute(const std::string& path, const std::string& name) {
  const ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
  if (size <= 0) return "";
  std::string value(static_cast<std::size_t>(size), '\0');
  const ssize_t got =
      ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
  value.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return value;
}

std::string user_attributes(const std::string& path) {
  std::string names(65536, '\0');
  const ssize_t size = ::listxattr(path.c_str(), names.data(), names.size());
  names.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
  std::string listed;
  for (std::size_t at = 0; at < names.size();) {
    const std::string name = names.c_str() + at;
    at += name.size() + 1;
    if (name.starts_with("user."))
      listed +=
          (listed.empty() ? "" : " ") + name + "=" + attribute(path, name);
  }
  return listed;
}

// The access ACL, decoded from the attribute the kernel keeps it in:
// a version word, then (tag, permissions, id) entries, little-endian.
std::string acl_of(const std::string& path) {
  const std::string raw = attribute(path, "system.posix_acl_access");
  const auto byte = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(raw[at]));
  };
  std::string text;
  for (std::size_t at = 4; at + 8 <= raw.size(); at += 8) {
    const std::uint32_t tag = byte(at) | byte(at + 1) << 8;
    const std::uint32_t permissions = byte(at + 2);
    const std::uint32_t id = byte(at + 4) | byte(at + 5) << 8 |
                             byte(at + 6) << 16 | byte(at + 7) << 24;
    const bool named = tag == 0x02 || tag == 0x08;
    text += text.empty() ? "" : ",";
    text += tag <= 0x02   ? "user"
            : tag <= 0x08 ? "group"
            : tag == 0x10 ? "mask"
                          : "other";
    text += ":" + (named ? std::to_string(id) : "") + ":";
    text += (permissions & 4) != 0 ? 'r' : '-';
    text += (permissions & 2) != 0 ? 'w' : '-';
    text += (permissions & 1) != 0 ? 'x' : '-';
  }
  return text;
}

std::uint64_t mount_of(const std::string& path) {
  struct statx info {};
  return ::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &info) == 0
             ? info.stx_mnt_id
             : 0;
}

std::string entry_at(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "nothing";
  if (S_ISLNK(info.st_mode)) {
    char text[4096];
    const ssize_t length = ::readlink(path.c_str(), text, sizeof text);
    return "a link to " +
           std::string(text, length < 0 ? 0 : static_cast<std::size_t>(length));
  }
  const std::string parent = std::filesystem::path(path).parent_path();
  if (mount_of(path) != mount_of(parent)) return "a mount point";
  return S_ISREG(info.st_mode) ? "a file" : "something else";
}

std::string strays_in(const std::string& directory) {
  std::string found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           directory, std::filesystem::directory_options::none, ignored))
    if (entry.path().filename().string().find(".romlink-") != std::string::npos)
      found += entry.path().lexically_relative(directory).string() + " ";
  return found;
}

Left what_is_left(const std::string& path, const Site& site) {
  Left left;
  left.entry = entry_at(path);
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    left.bytes = read_file(path);
    left.owner = info.st_uid;
    left.group = info.st_gid;
    left.mode = info.st_mode & 07777;
    left.acl = acl_of(path);
    left.xattrs = user_attributes(path);
  }
  const std::string inode = site.path("descriptor-inode");
  if (file_exists(inode))
    left.descriptor =
        std::strtoull(read_file(inode).c_str(), nullptr, 10) == info.st_ino
            ? "the output"
            : "another file";
  left.strays = strays_in(site.base);
  return left;
}

std::string octal(mode_t mode) {
  std::ostringstream text;
  text << std::oct << std::setw(4) << std::setfill('0') << mode;
  return text.str();
}

std::string size_and_first_difference(const std::string& bytes,
                                      const std::string& other) {
  std::size_t at = 0;
  while (at < bytes.size() && at < other.size() && bytes[at] == other[at]) ++at;
  return std::to_string(bytes.size()) + " bytes, differing from byte " +
         std::to_string(at);
}

// One line for each thing that the shell's write and romlink left
// differently; "" when they left the same.
std::string differences(const Left& shell, const Left& romlink) {
  std::ostringstream lines;
  const auto compare = [&](const char* what, const std::string& by_shell,
                           const std::string& by_romlink) {
    if (by_shell != by_romlink)
      lines << "  " << what << ": the shell's write leaves \"" << by_shell
            << "\", romlink \"" << by_romlink << "\"\n";
  };
  compare("at the path", shell.entry, romlink.entry);
  if (shell.bytes != romlink.bytes)
    compare("bytes", size_and_first_difference(shell.bytes, romlink.bytes),
            size_and_first_difference(romlink.bytes, shell.bytes));
  compare("owner", std::to_string(shell.owner), std::to_string(romlink.owner));
  compare("group", std::to_string(shell.group), std::to_string(romlink.group));
  compare("mode", octal(shell.mode), octal(romlink.mode));
  compare("ACL", shell.acl, romlink.acl);
  compare("user.* attributes", shell.xattrs, romlink.xattrs);
  compare("descriptor 9 on", shell.descriptor, romlink.descriptor);
  compare("temporary files", shell.strays, romlink.strays);
  return lines.str();
}

// The reason an error line gives, after its last ": ".
std::string reason_in(const std::string& error) {
  const std::string line = error.substr(0, error.find('\n'));
  const std::size_t colon = line.rfind(": ");
  return colon == std::string::npos ? line : line.substr(colon + 2);
}

Invocation started_through(Through through, Invocation writer,
                           const char* file) {
  if (through == Through::itself) return writer;
  Invocation outer = writer;
  outer.args.insert(outer.args.begin(), writer.program);
  if (through == Through::user_namespace) {
    outer.program = tool_path("unshare");
    outer.argv0 = "unshare";
    outer.args.insert(outer.args.begin(), {"-U", "-r"});
  } else {
    // The writer is started by a shell that holds descriptor 9, which
    // notes, once the writer is done, which file the descriptor is on.
    outer.program = "/bin/sh";
    outer.argv0 = "sh";
    outer.args.insert(outer.args.begin(),
                      {"-c", "exec 9>>" + std::string(file) +
                                 " && \"$0\" \"$@\"; status=$?; stat -L -c %i "
                                 "/dev/fd/9 >descriptor-inode; exit $status"});
  }
  return outer;
}

struct Written {
  std::string lacking;  // what the machine lacks for the set-up, or ""
  Outcome outcome;
  Left left;
};

// Makes the case's old output in the fresh directory `base`, has `writer`
// write over it as the case's caller, and looks at what is left before the
// site's mounts and flags are undone.
Written write_over(const ParityCase& c, const std::string& base,
                   Invocation writer) {
  Written written;
  EXPECT_EQ(::mkdir(base.c_str(), 0755), 0);
  EXPECT_EQ(::chmod(base.c_str(), 0755), 0);
  Site site(base);
  written.lacking = c.set_up(site);
  if (!written.lacking.empty() || testing::Test::HasFailure()) return written;
  writer.directory = base;
  writer.user = c.caller.user;
  writer.group = c.caller.group;
  writer.groups = c.caller.groups;
  written.outcome = run_romlink(started_through(c.through, writer, c.file));
  written.left = what_is_left(site.path(c.file), site);
  return written;
}

bool user_namespaces_work() {
  return !tool_path("unshare").empty() &&
         run_tool("unshare", {"-U", "-r", "/bin/sh", "-c", ":"}).status == 0;
}

class InPlaceParity : public testing::TestWithParam<ParityCase> {};

TEST_P(InPlaceParity, RomlinkLeavesWhatTheShellsWriteLeaves) {
  POSIX_ONLY("owners, modes, ACLs, mounts and descriptors");
  const ParityCase& c = GetParam();
  if (c.needs_root && ::geteuid() != 0)
    GTEST_SKIP() << "needs root, to set up and play other users";
  if (c.through == Through::user_namespace && !user_namespaces_work())
    GTEST_SKIP() << "needs unshare -U -r to make a user namespace";
  // The guards as the system has them, or switched on, stay so for both
  // writes.
  std::unique_ptr<SharedDirectorySettingsLock> settings;
  std::unique_ptr<SharedDirectoryGuards> guards;
  if (c.guards && !(guards = std::make_unique<SharedDirectoryGuards>())->on())
    GTEST_SKIP() << "needs fs.protected_symlinks and fs.protected_regular";
  if (!c.guards && ::geteuid() == 0)
    settings = std::make_unique<SharedDirectorySettingsLock>();

  // Every user must reach the inputs and the sites.
  Workspace ws;
  const std::string image = ws.begin + ws.rom + ws.end;
  write_file(ws.path("image"), image);
  for (const char* name : {"", "/b", "/r", "/e", "/c", "/image"})
    ASSERT_EQ(::chmod((ws.dir.root + name).c_str(), 0755), 0);

  Invocation shell;
  shell.program = "/bin/sh";
  shell.argv0 = "sh";
  shell.args = {"-c", "cat \"$1\" >\"$2\"", "sh", ws.path("image"), c.output};
  const Written by_shell = write_over(c, ws.path("shell"), shell);
  if (!by_shell.lacking.empty()) GTEST_SKIP() << "needs " << by_shell.lacking;
  ASSERT_FALSE(HasFailure()) << "the set-up failed";
  if (by_shell.outcome.status == 0) {
    ASSERT_TRUE(by_shell.left.bytes == image) << "the shell wrote no image";
  }

  Invocation romlink;
  romlink.args = {"--beg",      ws.path("b"), "--rom",
                  ws.path("r"), "--end",      ws.path("e"),
                  "--csv",      ws.path("c"), c.output};
  const Written by_romlink = write_over(c, ws.path("romlink"), romlink);
  ASSERT_FALSE(HasFailure()) << "the set-up failed";

  if (c.seen_through_flags && !kSeesFileFlags &&
      (c.new_output || !kExistingOutputsInPlace)) {
    // The image is in place all the same; the temporary file that the
    // directory will not let go is named, and the run fails.
    EXPECT_EQ(by_romlink.left.bytes, by_shell.left.bytes);
    EXPECT_EQ(by_romlink.outcome.err.rfind(
                  std::string("Unable to remove temporary file ") + c.output +
                      ".romlink-",
                  0),
              0u)
        << by_romlink.outcome.err;
    EXPECT_EQ(by_romlink.outcome.status, 1);
    return;
  }
  if (by_shell.outcome.status == 0) {
    EXPECT_EQ(by_romlink.outcome.err, "");
    EXPECT_EQ(by_romlink.outcome.status, 0);
  } else {
    EXPECT_EQ(reason_in(by_romlink.outcome.err),
              reason_in(by_shell.outcome.err))
        << by_romlink.outcome.err;
    EXPECT_EQ(by_romlink.outcome.status, 1);
  }
  Left expected = by_shell.left;
  if (c.new_output) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    expected.mode |= 0111 & ~mask;
  }
  const std::string differ = differences(expected, by_romlink.left);
  EXPECT_TRUE(differ.empty()) << "what is left differs:\n" << differ;
}

INSTANTIATE_TEST_SUITE_P(Cases, InPlaceParity, testing::ValuesIn(kCases),
                         [](const auto& test) { return test.param.name; });

}  // namespace
