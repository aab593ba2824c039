/*
 * Portable helpers for tests that work on real files. A TempDir owns one directory for its
 * lifetime, and the read and write helpers move whole files as raw bytes, throwing when one cannot
 * be opened. The listing helpers show what a run left behind; leftovers filters the sorted result
 * of names_in.
 */
#include "fixtures.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate =
        std::filesystem::temp_directory_path() /
        ("romlink-test-" + std::to_string(random()));
    // An existing name gives false and another number is drawn; other errors throw. So root names
    // only a directory made here, and the destructor removes nothing older.
    if (std::filesystem::create_directory(candidate)) {
      root = candidate.string();
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream failed, so this one check covers it.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

bool file_exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> leftovers(const std::string& directory) {
  std::vector<std::string> found;
  for (const std::string& name : names_in(directory))
    if (name.find(".romlink-") != std::string::npos) found.push_back(name);
  return found;
}

std::string pattern_bytes(std::size_t length, unsigned seed) {
  std::string bytes(length, '\0');
  // As 7 is odd, each full block of 256 holds every value once, and i / 256 shifts the next block:
  // with seed 0, byte 0 is 0 and byte 256 is 1.
  for (std::size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<char>((i * 7 + seed + i / 256) & 0xFF);
  return bytes;
}
