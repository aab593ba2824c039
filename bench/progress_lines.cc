// The floor for a long patch list: prints the same progress lines romlink
// prints for a list of ROWS rows whose offsets cycle through the ROM, each
// flushed on its own, and does nothing else.
// Usage: progress_lines ROWS OUTPUT_NAME

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROWS OUTPUT_NAME\n", argv[0]);
    return 2;
  }
  long rows = std::strtol(argv[1], nullptr, 10);
  // One string for every line, so that its room is reused.
  // cppcheck-suppress variableScope
  std::string line;
  for (long i = 0; i < rows; ++i) {
    line = argv[2];
    line += ": byte ";
    line += std::to_string(i % 256);
    line += " patched at offset ";
    line += std::to_string(i % 4096);
    line += ".\n";
    if (::write(1, line.data(), line.size()) !=
        static_cast<ssize_t>(line.size()))
      return 1;
  }
  return 0;
}
