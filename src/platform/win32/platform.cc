// The Windows side of platform.h: the C runtime's descriptors in binary
// mode, opened by UTF-16 names.

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/keep_errno.h"
#include "platform/platform.h"
#include "platform/win32/errors.h"
#include "platform/win32/wide.h"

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

}  // namespace

int open_for_reading(const ByteString& path) {
  const int saved_errno = errno;
  std::wstring wide;
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (!to_wide(path, wide)) return -1;
  // Shared for deletion, so that the output may replace one of its inputs
  // while it is still open, as it may on POSIX systems.
  constexpr DWORD SHARING =
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ, SHARING, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Windows opens a directory only when asked to in so many words. POSIX
  // systems open it, and its first read fails; so does ours (read_some),
  // so that a directory given for a file fails alike everywhere.
  if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED &&
      is_directory(wide)) {
    file = ::CreateFileW(wide.c_str(), GENERIC_READ, SHARING, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) {
    errno = errno_for(::GetLastError());
    return -1;
  }
  const int fd =
      ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_RDONLY);
  if (fd < 0) {
    ::CloseHandle(file);
    return -1;
  }
  errno = saved_errno;
  return fd;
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
  KeepErrno keep_errno;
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
bool copy_file_bytes(int from, std::uint64_t length, int to) {
  constexpr unsigned int BUFFER_SIZE = 128 * 1024;
  if (::_lseeki64(from, 0, SEEK_SET) != 0) return false;
  const std::unique_ptr<char[]> buffer(new char[BUFFER_SIZE]);
  while (length > 0) {
    const unsigned int room =
        length < BUFFER_SIZE ? static_cast<unsigned int>(length) : BUFFER_SIZE;
    const int count = ::_read(from, buffer.get(), room);
    if (count < 0) return false;
    if (count == 0) {
      errno = SOURCE_ENDED_EARLY;
      return false;
    }
    const auto got = static_cast<std::size_t>(count);
    if (!write_all(to, {buffer.get(), got})) return false;
    length -= got;
  }
  return true;
}

std::ptrdiff_t read_some(int fd, char* buffer, std::size_t room) {
  const unsigned int count =
      room > INT_MAX ? INT_MAX : static_cast<unsigned int>(room);
  const int read = ::_read(fd, buffer, count);
  if (read <= 0 && is_directory(fd)) {
    errno = EISDIR;
    return -1;
  }
  return read;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const unsigned int count = bytes.size() > INT_MAX
                                   ? INT_MAX
                                   : static_cast<unsigned int>(bytes.size());
    const int written = ::_write(fd, bytes.data(), count);
    if (written < 0) return false;
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void close_keeping_errno(int fd) {
  KeepErrno keep_errno;
  ::_close(fd);
}

// The C runtime has no text of its own for the one error romlink sets
// itself (SOURCE_ENDED_EARLY); it gets the POSIX systems' text.
const char* describe_error(int error) {
  if (error == SOURCE_ENDED_EARLY) return "No data available";
  return std::strerror(error);
}

// Windows raises no signal for a closed pipe or a file-size limit: the
// write fails and says why.
void ignore_write_signals() {}
