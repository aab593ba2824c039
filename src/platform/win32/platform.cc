// The Windows side of platform.h: the C runtime's descriptors in binary
// mode, opened by UTF-16 names. The C runtime's calls report through
// errno, which is read right after the one that failed.

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/errors.h"
#include "platform/win32/wide.h"

// How the C runtime's wide startup gets its arguments; no header declares
// it. `newmode` is what malloc does when it runs out (0: fail).
struct StartupInfo {
  int newmode;
};
extern "C" int __cdecl __wgetmainargs(int* argc, wchar_t*** argv,
                                      wchar_t*** environment,
                                      int expand_wildcards,
                                      StartupInfo* startup);

namespace {

bool is_directory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_directory(int fd) {
  BY_HANDLE_FILE_INFORMATION information{};
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  return handle != INVALID_HANDLE_VALUE &&
         ::GetFileInformationByHandle(handle, &information) != 0 &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Windows opens a directory only when asked to in so many words. POSIX
// systems open it, and its first read fails; so does ours (read_some),
// so that a directory given for a file fails alike everywhere.
HANDLE open_handle_for_reading(const std::wstring& path, DWORD& error) {
  // Shared for deletion, so that the output may replace one of its inputs
  // while it is still open, as it may on POSIX systems.
  constexpr DWORD SHARING =
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, SHARING, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) return file;
  error = ::GetLastError();
  if (error != ERROR_ACCESS_DENIED || !is_directory(path)) return file;
  file = ::CreateFileW(path.c_str(), GENERIC_READ, SHARING, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) error = ::GetLastError();
  return file;
}

}  // namespace

// `argv` has the arguments squeezed into the ANSI code page, which loses
// what it cannot spell. They are parsed again from the UTF-16 command
// line, by the call and in the way the wide startup parses them, the
// program's own path first and wildcards left as typed, as on other
// systems. Where that fails, which takes memory running out before the
// program has begun, there are no arguments: the wide startup had none
// to give then either.
std::vector<std::string> program_arguments(int /*argc*/, char** /*argv*/) {
  int count = 0;
  wchar_t** arguments = nullptr;
  wchar_t** environment = nullptr;
  // The allocation mode the startup has set already, set again.
  StartupInfo startup{0};
  std::vector<std::string> result;
  if (__wgetmainargs(&count, &arguments, &environment, 0, &startup) < 0 ||
      arguments == nullptr)
    return result;
  result.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) result.push_back(to_utf8(arguments[i]));
  return result;
}

int open_for_reading(const std::string& path, int& fd) {
  fd = -1;
  if (path.empty()) return ENOENT;
  std::wstring wide;
  const int converted = to_wide(path, wide);
  if (converted != 0) return converted;
  DWORD refused = ERROR_SUCCESS;
  HANDLE file = open_handle_for_reading(wide, refused);
  if (file == INVALID_HANDLE_VALUE) return errno_for(refused);
  fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_RDONLY);
  if (fd < 0) {
    const int error = errno;
    ::CloseHandle(file);
    return error;
  }
  return 0;
}

std::int64_t regular_file_size(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  BY_HANDLE_FILE_INFORMATION information{};
  LARGE_INTEGER size{};
  if (handle == INVALID_HANDLE_VALUE ||
      ::GetFileType(handle) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(handle, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      !::GetFileSizeEx(handle, &size) || size.QuadPart <= 0)
    return -1;
  return size.QuadPart;
}

bool is_same_file(int a, int b) {
  const auto first = reinterpret_cast<HANDLE>(::_get_osfhandle(a));
  const auto second = reinterpret_cast<HANDLE>(::_get_osfhandle(b));
  BY_HANDLE_FILE_INFORMATION x{};
  BY_HANDLE_FILE_INFORMATION y{};
  return first != INVALID_HANDLE_VALUE && second != INVALID_HANDLE_VALUE &&
         ::GetFileInformationByHandle(first, &x) &&
         ::GetFileInformationByHandle(second, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
         x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

// Windows has no copy of its own between descriptors: one fixed buffer.
int copy_file_bytes(int from, std::uint64_t length, int to) {
  constexpr unsigned int BUFFER_SIZE = 128 * 1024;
  if (::_lseeki64(from, 0, SEEK_SET) != 0) return errno;
  const std::unique_ptr<char[]> buffer(new char[BUFFER_SIZE]);
  while (length > 0) {
    const unsigned int room =
        length < BUFFER_SIZE ? static_cast<unsigned int>(length) : BUFFER_SIZE;
    const int count = ::_read(from, buffer.get(), room);
    if (count < 0) return errno;
    if (count == 0) return SOURCE_ENDED_EARLY;
    const auto got = static_cast<std::size_t>(count);
    const int error = write_all(to, {buffer.get(), got});
    if (error != 0) return error;
    length -= got;
  }
  return 0;
}

// Windows has no interrupted reads to go on after.
int read_some(int fd, char* buffer, std::size_t room, std::size_t& count) {
  count = 0;
  const unsigned int most =
      room > INT_MAX ? INT_MAX : static_cast<unsigned int>(room);
  const int read = ::_read(fd, buffer, most);
  const int error = read < 0 ? errno : 0;
  if (read <= 0 && is_directory(fd)) return EISDIR;
  if (read < 0) return error;
  count = static_cast<std::size_t>(read);
  return 0;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const unsigned int count = bytes.size() > INT_MAX
                                   ? INT_MAX
                                   : static_cast<unsigned int>(bytes.size());
    const int written = ::_write(fd, bytes.data(), count);
    if (written < 0) return errno;
    if (written == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

int close_file(int fd) { return ::_close(fd) == 0 ? 0 : errno; }

// The C runtime has no text of its own for the one error romlink sets
// itself (SOURCE_ENDED_EARLY); it gets the POSIX systems' text.
const char* describe_error(int error) {
  if (error == SOURCE_ENDED_EARLY) return "No data available";
  return std::strerror(error);
}

// The error line on the console is the whole report.
void report_failure(const Failure& /*failure*/) {}

// Windows raises no signal for a closed pipe or a file-size limit: the
// write fails and says why.
void ignore_write_signals() {}
