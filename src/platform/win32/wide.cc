#include "platform/win32/wide.h"

#include <cerrno>
#include <climits>

int to_wide(const std::string& text, std::wstring& wide) {
  wide.clear();
  if (text.empty()) return 0;
  if (text.size() > INT_MAX) return ENAMETOOLONG;
  const int length = static_cast<int>(text.size());
  const int count = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS,
                                          text.data(), length, nullptr, 0);
  if (count <= 0) return EILSEQ;
  wide.resize(static_cast<std::size_t>(count));
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length,
                            wide.data(), count) != count) {
    wide.clear();
    return EILSEQ;
  }
  return 0;
}

std::string to_utf8(const wchar_t* wide) {
  const int count =
      ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (count <= 1) return {};
  std::string bytes(static_cast<std::size_t>(count), '\0');
  if (::WideCharToMultiByte(CP_UTF8, 0, wide, -1, bytes.data(), count, nullptr,
                            nullptr) != count)
    return {};
  bytes.pop_back();  // the terminator
  return bytes;
}
