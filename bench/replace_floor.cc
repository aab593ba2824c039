// The floor for a join that replaces its output whole, as romlink does: the
// fewest system calls that put BEGIN, ROM and END into a new file beside
// OUTPUT and rename it over OUTPUT. The old OUTPUT is left alone until the
// rename drops it, with its cached pages, unwritten if they were still
// waiting to be written back. It starts as a static program, checks
// nothing, prints nothing and patches nothing, so whatever romlink takes
// beyond it is romlink's own work, and whatever it takes beyond cat is the
// price of never truncating the output in place.
// Usage: replace_floor BEGIN ROM END OUTPUT   (Linux only)

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool copy_whole(int from, int to) {
  struct stat status {};
  if (::fstat(from, &status) != 0) return false;
  loff_t offset = 0;
  while (offset < status.st_size) {
    ssize_t count =
        ::copy_file_range(from, &offset, to, nullptr,
                          static_cast<std::size_t>(status.st_size - offset), 0);
    if (count <= 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s BEGIN ROM END OUTPUT\n", argv[0]);
    return 2;
  }
  const std::string temporary = std::string(argv[4]) + ".floor";
  int begin = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  int rom = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  int end = ::open(argv[3], O_RDONLY | O_CLOEXEC);
  char rom_bytes[4096];
  if (begin < 0 || rom < 0 || end < 0 ||
      ::read(rom, rom_bytes, sizeof rom_bytes) !=
          static_cast<ssize_t>(sizeof rom_bytes))
    return 1;
  int output =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (output < 0 || !copy_whole(begin, output) ||
      ::write(output, rom_bytes, sizeof rom_bytes) !=
          static_cast<ssize_t>(sizeof rom_bytes) ||
      !copy_whole(end, output) || ::fchmod(output, 0755) != 0 ||
      ::close(output) != 0 || ::rename(temporary.c_str(), argv[4]) != 0) {
    ::unlink(temporary.c_str());
    return 1;
  }
  return 0;
}
