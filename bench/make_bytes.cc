// Writes `length` bytes of a fixed pseudo-random sequence to standard
// output, so that the benchmark's inputs are the same on every run.
// Usage: make_bytes LENGTH [SEED]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LENGTH [SEED]\n", argv[0]);
    return 2;
  }
  unsigned long long remaining = std::strtoull(argv[1], nullptr, 10);
  std::uint64_t state = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  state = state * 0x9E3779B97F4A7C15ULL + 1;
  constexpr std::size_t BLOCK_SIZE = std::size_t{1} << 20;
  std::vector<unsigned char> block(BLOCK_SIZE);
  while (remaining > 0) {
    for (unsigned char& byte : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<unsigned char>(state >> 56);
    }
    std::size_t count = remaining < BLOCK_SIZE
                            ? static_cast<std::size_t>(remaining)
                            : BLOCK_SIZE;
    std::size_t done = 0;
    while (done < count) {
      ssize_t written = ::write(1, block.data() + done, count - done);
      if (written <= 0) {
        std::perror("make_bytes: write");
        return 1;
      }
      done += static_cast<std::size_t>(written);
    }
    remaining -= count;
  }
  return 0;
}
