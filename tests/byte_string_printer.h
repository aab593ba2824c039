#ifndef ROMLINK_TESTS_BYTE_STRING_PRINTER_H_
#define ROMLINK_TESTS_BYTE_STRING_PRINTER_H_

#include <ostream>

#include "byte_string.h"

// Writes the bytes as they are, so that a failed comparison shows them
// rather than the object's memory. Every test that compares ByteStrings
// includes it: GoogleTest picks its printer per file, and two files that
// print the same type differently break the one-definition rule.
inline std::ostream& operator<<(std::ostream& out, const ByteString& bytes) {
  return out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

#endif  // ROMLINK_TESTS_BYTE_STRING_PRINTER_H_
