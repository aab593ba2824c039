#ifndef ROMLINK_PLATFORM_WIN32_WIDE_H_
#define ROMLINK_PLATFORM_WIN32_WIDE_H_

#include <string>

#include <windows.h>

// romlink keeps every name as UTF-8 bytes; Windows takes and gives names
// in UTF-16. These convert at the edge, in the Win32 platform code only.

// `text` as UTF-16 in `wide`: 0, or EILSEQ where it is no UTF-8
// (ENAMETOOLONG where it is longer than Windows converts at once).
int to_wide(const std::string& text, std::wstring& wide);

std::string to_utf8(const wchar_t* wide);

#endif  // ROMLINK_PLATFORM_WIN32_WIDE_H_
