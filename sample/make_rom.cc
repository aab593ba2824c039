// Writes the sample ROM image: 4096 bytes, the same on every machine.

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  unsigned char rom[4096];
  for (unsigned i = 0; i < sizeof rom; ++i)
    rom[i] = static_cast<unsigned char>((i * 37 + i / 256) & 0xFF);
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr || std::fwrite(rom, 1, sizeof rom, out) != sizeof rom ||
      std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
