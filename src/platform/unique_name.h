#ifndef ROMLINK_PLATFORM_UNIQUE_NAME_H_
#define ROMLINK_PLATFORM_UNIQUE_NAME_H_

#include <cstdint>
#include <string_view>
#include <type_traits>

// The letters that make temporary names differ from run to run and from
// try to try. They only make a clash unlikely: the files are created
// exclusively, which is what keeps two runs apart.

// A well-mixed number (splitmix64), so that seeds that differ in a bit or
// two (a process id, a clock, a try count) give unrelated letters.
inline std::uint64_t mixed(std::uint64_t value) {
  value += 0x9e3779b97f4a7c15U;
  value = (value ^ (value >> 30U)) * 0xbf58476d1ce4e5b9U;
  value = (value ^ (value >> 27U)) * 0x94d049bb133111ebU;
  return value ^ (value >> 31U);
}

// Appends six letters or digits chosen by `seed` to `name`, a byte string
// or a wide one.
template <typename Name>
void append_unique_letters(Name& name, std::uint64_t seed) {
  constexpr std::string_view LETTERS =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  using Letter = std::remove_cvref_t<decltype(name[0])>;
  seed = mixed(seed);
  for (int i = 0; i < 6; ++i) {
    name.push_back(static_cast<Letter>(LETTERS[seed % LETTERS.size()]));
    seed /= LETTERS.size();
  }
}

#endif  // ROMLINK_PLATFORM_UNIQUE_NAME_H_
