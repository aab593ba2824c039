// The beginning part of the sample build. Once romlink has appended a ROM
// image and the ending part (sample/end.bin) to this program, running the
// result finds the image inside its own executable file and summarises it.
// Run on its own, it says that no image is attached.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t ROM_SIZE = 4096;
// The ending part is exactly this text; it marks where the image stops.
constexpr char END_MARK[] = "ROMLINK SAMPLE END MARK\n";
constexpr std::size_t END_MARK_SIZE = sizeof END_MARK - 1;

bool read_own_file(const char* path, std::string& bytes) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  char buffer[65536];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    bytes.append(buffer, count);
  bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

std::uint32_t fnv1a(const unsigned char* bytes, std::size_t length) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < length; ++i) {
    hash ^= bytes[i];
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self;
  if (!read_own_file("/proc/self/exe", self) &&
      (argc < 1 || !read_own_file(argv[0], self))) {
    std::fprintf(stderr, "sample: cannot read my own executable\n");
    return 1;
  }
  if (self.size() < ROM_SIZE + END_MARK_SIZE ||
      self.compare(self.size() - END_MARK_SIZE, END_MARK_SIZE, END_MARK) != 0) {
    std::printf("No ROM image attached to this executable.\n");
    return 1;
  }
  std::size_t offset = self.size() - END_MARK_SIZE - ROM_SIZE;
  const auto* rom =
      reinterpret_cast<const unsigned char*>(self.data() + offset);
  std::printf("ROM image found at byte %zu of this executable\n", offset);
  std::printf("  size:     %zu bytes\n", ROM_SIZE);
  std::printf("  checksum: %08x (FNV-1a, 32 bits)\n", fnv1a(rom, ROM_SIZE));
  std::printf("  first 16 bytes:");
  for (std::size_t i = 0; i < 16; ++i) std::printf(" %02x", rom[i]);
  std::printf("\n  last byte:      %02x\n", rom[ROM_SIZE - 1]);
  return 0;
}
