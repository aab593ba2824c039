// The Windows side of output_file.h: MoveFileExW over the old file. A
// program that is running cannot be replaced or opened for writing there,
// but it can be renamed; so, as linkers do, the running file is moved
// aside first and the new one takes its name.

#include "platform/output_file.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "platform/keep_errno.h"
#include "platform/unique_name.h"
#include "platform/win32/wide.h"

namespace {

constexpr int NAME_ATTEMPTS = 100;
// Another program may hold the old file for a moment (a virus scanner, an
// indexer, or another romlink replacing it too): the rename is tried again
// this many times, waiting a little longer each time, about half a second
// in all, before the file is taken for a running program.
constexpr int RENAME_ATTEMPTS = 10;

// The temporary file that Ctrl-C, Ctrl-Break or closing the console must
// remove. The handler runs on a thread of its own and reaches nothing but
// globals.
std::atomic<const wchar_t*> temporary_to_remove{nullptr};

BOOL WINAPI remove_temporary_file(DWORD /*event*/) {
  const wchar_t* path = temporary_to_remove.exchange(nullptr);
  // The file is open for writing, but shared for deletion: it goes when
  // the process ends, which the default handler, called next, brings.
  if (path != nullptr) ::DeleteFileW(path);
  return FALSE;
}

std::wstring random_name(const std::wstring& base, const wchar_t* mark,
                         std::uint64_t seed) {
  std::wstring name = base + mark;
  append_unique_letters(name, seed);
  return name;
}

std::uint64_t fresh_seed() {
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  return (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32U) ^
         static_cast<std::uint64_t>(now.QuadPart);
}

// Whether the output may be replaced by a new file: it exists nowhere yet,
// or it is a plain file on a disk, with one name, that we may write.
// Anything else (a device such as CON or NUL, a pipe, a directory, a
// link, a read-only file) is written in place, where the open reports any
// problem with the name itself.
bool find_replaceable_file(const std::wstring& wide, OutputFile& output) {
  if (wide.empty() || wide.back() == L'\\' || wide.back() == L'/') return false;
  HANDLE file = ::CreateFileW(
      wide.c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool plain = ::GetFileType(file) == FILE_TYPE_DISK &&
                     ::GetFileInformationByHandle(file, &info) &&
                     (info.dwFileAttributes &
                      (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                       FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DEVICE)) == 0 &&
                     info.nNumberOfLinks == 1;
  ::CloseHandle(file);
  output.state.replaces_a_file = plain;
  output.state.old_attributes = info.dwFileAttributes;
  return plain;
}

// Creates the temporary file beside the final one, exclusively, shared
// for deletion so that an interrupt can remove it while it is open.
int create_temporary_file(OutputFile& output) {
  const std::uint64_t seed = fresh_seed();
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    std::wstring name = random_name(output.state.final, L".romlink-",
                                    seed + static_cast<std::uint64_t>(attempt));
    HANDLE file =
        ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file), 0);
    if (fd < 0) {
      ::CloseHandle(file);
      ::DeleteFileW(name.c_str());
      return -1;
    }
    output.state.temporary = std::move(name);
    output.temporary_path = to_utf8(output.state.temporary.c_str());
    temporary_to_remove = output.state.temporary.c_str();
    return fd;
  }
  return -1;
}

bool close_output(OutputFile& output) {
  const int fd = output.fd;
  output.fd = -1;
  return ::_close(fd) == 0;
}

// What Windows says when another program holds the file.
bool is_busy(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

bool fail_with_last_error() {
  errno = errno_for(::GetLastError());
  return false;
}

// A running program cannot be replaced, but it can be renamed: it is moved
// aside, and removed once it can be, which for a running program is only
// after it ends; its name says whose it is.
bool replace_running_file(OutputFile& output) {
  const std::wstring aside =
      random_name(output.state.final, L".romlink-old-", fresh_seed());
  if (!::MoveFileExW(output.state.final.c_str(), aside.c_str(), 0))
    return false;
  if (!::MoveFileExW(output.state.temporary.c_str(), output.state.final.c_str(),
                     MOVEFILE_REPLACE_EXISTING)) {
    const DWORD error = ::GetLastError();
    ::MoveFileExW(aside.c_str(), output.state.final.c_str(), 0);
    ::SetLastError(error);
    return false;
  }
  ::DeleteFileW(aside.c_str());
  return true;
}

bool put_in_place(OutputFile& output) {
  if (output.state.replaces_a_file)
    ::SetFileAttributesW(output.state.temporary.c_str(),
                         output.state.old_attributes);
  temporary_to_remove = nullptr;
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 1; attempt <= RENAME_ATTEMPTS; ++attempt) {
    if (::MoveFileExW(output.state.temporary.c_str(),
                      output.state.final.c_str(), MOVEFILE_REPLACE_EXISTING))
      return true;
    error = ::GetLastError();
    if (!is_busy(error)) break;
    ::Sleep(static_cast<DWORD>(10 * attempt));
  }
  if (output.state.replaces_a_file && is_busy(error) &&
      replace_running_file(output))
    return true;
  temporary_to_remove = output.state.temporary.c_str();
  return fail_with_last_error();
}

void stop_catching_interrupts(OutputFile& output) {
  if (!output.state.catches_interrupts) return;
  ::SetConsoleCtrlHandler(remove_temporary_file, FALSE);
  output.state.catches_interrupts = false;
}

}  // namespace

OutputFile::~OutputFile() { discard_output_file(*this); }

bool open_output_file(const ByteString& path, OutputFile& output) {
  const int saved_errno = errno;
  std::wstring wide;
  if (!to_wide(path, wide)) return false;
  output.final_path = path;
  output.state.final = wide;
  if (find_replaceable_file(wide, output)) {
    output.state.catches_interrupts =
        ::SetConsoleCtrlHandler(remove_temporary_file, TRUE) != 0;
    output.fd = create_temporary_file(output);
    if (output.fd >= 0) {
      errno = saved_errno;
      return true;
    }
    stop_catching_interrupts(output);
  }
  output.state.replaces_a_file = false;
  output.fd = ::_wopen(
      wide.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
      _S_IREAD | _S_IWRITE);
  if (output.fd < 0) return false;
  errno = saved_errno;
  return true;
}

bool finish_output_file(OutputFile& output) {
  if (output.temporary_path.empty()) return close_output(output);
  // Not flushed to the disk first, as on POSIX systems (see there).
  if (!close_output(output) || !put_in_place(output)) {
    discard_output_file(output);
    return false;
  }
  output.temporary_path.clear();
  output.state.temporary.clear();
  stop_catching_interrupts(output);
  return true;
}

void discard_output_file(OutputFile& output) {
  KeepErrno keep_errno;
  if (output.fd >= 0) close_output(output);
  if (!output.state.temporary.empty()) {
    temporary_to_remove = nullptr;
    ::DeleteFileW(output.state.temporary.c_str());
    output.state.temporary.clear();
    output.temporary_path.clear();
  }
  stop_catching_interrupts(output);
}
