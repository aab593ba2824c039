#ifndef ROMLINK_TESTS_FIXTURES_H_
#define ROMLINK_TESTS_FIXTURES_H_

#include <string>
#include <vector>

#include <sys/types.h>

// Whether the romlink under test writes every existing output in place, as
// it does where the system has no attribute calls to give a new file what
// the old one has (macOS): what only a replacement does is not seen there.
#ifdef ROMLINK_EXISTING_OUTPUTS_IN_PLACE
constexpr bool kExistingOutputsInPlace = true;
#else
constexpr bool kExistingOutputsInPlace = false;
#endif

// Marks a test of what only replacing an existing output does.
#define REPLACES_EXISTING_OUTPUTS()                                      \
  if (kExistingOutputsInPlace)                                           \
  GTEST_SKIP() << "this romlink writes every existing output in place, " \
                  "as where the system has no attribute calls"

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path(const std::string& name) const { return root + "/" + name; }

  std::string root;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// Whether files here have POSIX permission bits (not on Windows).
extern const bool kHasPermissionBits;
// The permission bits of `path`, or 0 when it cannot be read or the system
// keeps none.
mode_t mode_of(const std::string& path);
// Sets the permission bits of `path`; false on failure.
bool set_mode(const std::string& path, mode_t mode);
// Sets the mask of the bits new files do not get, and gives the old one.
mode_t set_creation_mask(mode_t mask);
// The names in a directory, sorted, without . and ..
std::vector<std::string> names_in(const std::string& directory);
// The names in a directory that romlink gives its temporary files (and,
// on Windows, the running programs it moves aside): NAME.romlink-...
std::vector<std::string> leftovers(const std::string& directory);

// `length` bytes of a fixed pattern that holds every byte value, so that a
// byte moved, dropped or translated anywhere shows up in a comparison.
std::string pattern_bytes(std::size_t length, unsigned seed = 0);

// Opens a new pseudo-terminal: `master` for this process, `slave` for the
// program that is to see a terminal. Both close on exec. False, with
// nothing left open, when the system has none to give.
bool open_pseudo_terminal(int& master, int& slave);

// A descriptor that reads `bytes`, then fails with EIO: the master side of
// a pseudo-terminal whose other side wrote them raw and closed. -1 when
// the system has no pseudo-terminals to give.
int terminal_yielding(const std::string& bytes);

// Descriptors, through each system's own calls, for tests of what reaches
// them.
// A pipe, whose ends[0] reads what ends[1] is given. False when none can
// be made.
bool make_pipe(int ends[2]);
// `path` opened for writing, created or emptied; -1 on failure.
int open_to_write(const std::string& path);
// A descriptor whose writes all succeed and go nowhere.
int open_null_device();
int duplicate_fd(int fd);
// Puts `from` on `to` and closes `from`.
void move_fd(int from, int to);
void close_fd(int fd);
// What one read of up to `room` bytes from `fd` gives.
std::string read_once(int fd, std::size_t room);

// The ways this system gives for the writes to a descriptor to fail.
struct FailingOutput {
  const char* name;
  // Puts such a descriptor on `fd`; false when it cannot.
  bool (*put_on)(int fd);
};
std::vector<FailingOutput> failing_outputs();

// The errors with which this system's writes run out of room: a full disk,
// and where the system tells it apart, a full quota.
std::vector<int> out_of_space_errors();

// Sends one of the process's own descriptors (1 or 2) to a temporary file
// until finish() hands back what was written.
struct CapturedFd {
  explicit CapturedFd(int fd);
  ~CapturedFd();
  std::string finish();

  int fd;
  int saved = -1;
  std::string file;
};

#endif  // ROMLINK_TESTS_FIXTURES_H_
