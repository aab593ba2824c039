#ifndef ROMLINK_BYTE_STRING_H_
#define ROMLINK_BYTE_STRING_H_

#include <cstddef>
#include <string>

// File contents, CSV cells and file names all travel as raw byte strings:
// any byte value is allowed, zero included, and the length is counted,
// never found by a terminator. std::string gives exactly that.
using ByteString = std::string;

// The longest byte string the tool builds: a file part or the joined image.
// Keeping every length within a signed 32-bit count is part of the
// tool's contract, whatever the platform's own limits are.
constexpr std::size_t MAX_IMAGE_LENGTH = 2147483647;

#endif  // ROMLINK_BYTE_STRING_H_
