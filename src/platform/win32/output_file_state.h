#ifndef ROMLINK_PLATFORM_WIN32_OUTPUT_FILE_STATE_H_
#define ROMLINK_PLATFORM_WIN32_OUTPUT_FILE_STATE_H_

#include <string>

// What a replacement must remember on Windows: the names as the system
// takes them, and the old file's attributes.
struct OutputFileState {
  std::wstring temporary;
  std::wstring final;
  bool replaces_a_file = false;
  unsigned long old_attributes = 0;
  bool catches_interrupts = false;
};

#endif  // ROMLINK_PLATFORM_WIN32_OUTPUT_FILE_STATE_H_
