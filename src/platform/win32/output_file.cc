// The Windows steps of replacing the output (output_file_steps.h):
// MoveFileExW over the old file. A program that is running cannot be
// replaced or opened for writing there, but it can be renamed; so, as
// linkers do, the running file is moved aside first and the new one takes
// its name.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "platform/output_file_steps.h"
#include "platform/unique_name.h"
#include "platform/win32/wide.h"

// What a replacement must remember on Windows: the names as the system
// takes them, and the old file's attributes.
struct OutputFileState {
  std::wstring final;
  std::wstring temporary;
  bool replaces_a_file = false;
  DWORD old_attributes = 0;
  bool catches_interrupts = false;
};

void OutputFileStateDeleter::operator()(OutputFileState* state) const {
  delete state;
}

namespace {

// Another program may hold the old file for a moment (a virus scanner, an
// indexer, or another romlink replacing it too): the rename is tried again
// this many times, waiting a little longer each time, about half a second
// in all, before the file is taken for a running program.
constexpr int RENAME_ATTEMPTS = 10;

// The temporary file that Ctrl-C, Ctrl-Break or closing the console must
// remove. The handler runs on a thread of its own and reaches nothing but
// globals.
std::atomic<const wchar_t*> temporary_to_remove{nullptr};

BOOL WINAPI remove_temporary_file_on_interrupt(DWORD /*event*/) {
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
  const OutputFileState& state = *output.state;
  const std::wstring aside =
      random_name(state.final, L".romlink-old-", fresh_seed());
  if (!::MoveFileExW(state.final.c_str(), aside.c_str(), 0)) return false;
  if (!::MoveFileExW(state.temporary.c_str(), state.final.c_str(),
                     MOVEFILE_REPLACE_EXISTING)) {
    const DWORD error = ::GetLastError();
    ::MoveFileExW(aside.c_str(), state.final.c_str(), 0);
    ::SetLastError(error);
    return false;
  }
  ::DeleteFileW(aside.c_str());
  return true;
}

}  // namespace

void start_output_file_state(OutputFile& output) {
  output.state.reset(new OutputFileState());
}

// A plain file on a disk, with one name, that we may write. Anything else
// (a device such as CON or NUL, a pipe, a directory, a link, a read-only
// file) is written in place, where the open reports any problem with the
// name itself.
bool find_replaceable_file(const ByteString& path, OutputFile& output) {
  OutputFileState& state = *output.state;
  std::wstring wide;
  if (!to_wide(path, wide) || wide.empty() || wide.back() == L'\\' ||
      wide.back() == L'/')
    return false;
  output.final_path = path;
  state.final = wide;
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
  state.replaces_a_file = plain;
  state.old_attributes = info.dwFileAttributes;
  return plain;
}

std::uint64_t fresh_seed() {
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  return (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32U) ^
         static_cast<std::uint64_t>(now.QuadPart);
}

// Windows takes no such hint for a file nobody has open.
void release_replaced_file_cache(const OutputFile& /*output*/) {}

void catch_interrupts(OutputFile& output) {
  output.state->catches_interrupts =
      ::SetConsoleCtrlHandler(remove_temporary_file_on_interrupt, TRUE) != 0;
}

void stop_catching_interrupts(OutputFile& output) {
  if (!output.state->catches_interrupts) return;
  ::SetConsoleCtrlHandler(remove_temporary_file_on_interrupt, FALSE);
  output.state->catches_interrupts = false;
}

// Shared for deletion, so that an interrupt can remove it while it is open.
int create_temporary_file(OutputFile& output) {
  OutputFileState& state = *output.state;
  std::wstring name;
  if (!to_wide(output.temporary_path, name)) return -1;
  HANDLE file =
      ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    errno = error == ERROR_FILE_EXISTS ? EEXIST : errno_for(error);
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file), 0);
  if (fd < 0) {
    ::CloseHandle(file);
    ::DeleteFileW(name.c_str());
    return -1;
  }
  state.temporary = std::move(name);
  temporary_to_remove = state.temporary.c_str();
  return fd;
}

// There are no permission bits to keep; the old file's attributes are
// given to the new one as it takes the name (put_in_place).
bool keep_old_metadata(const OutputFile& /*output*/) { return true; }

bool put_in_place(OutputFile& output) {
  OutputFileState& state = *output.state;
  if (state.replaces_a_file)
    ::SetFileAttributesW(state.temporary.c_str(), state.old_attributes);
  temporary_to_remove = nullptr;
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 1; attempt <= RENAME_ATTEMPTS; ++attempt) {
    if (::MoveFileExW(state.temporary.c_str(), state.final.c_str(),
                      MOVEFILE_REPLACE_EXISTING))
      return true;
    error = ::GetLastError();
    if (!is_busy(error)) break;
    ::Sleep(static_cast<DWORD>(10 * attempt));
  }
  if (state.replaces_a_file && is_busy(error) && replace_running_file(output))
    return true;
  temporary_to_remove = state.temporary.c_str();
  return fail_with_last_error();
}

void remove_temporary_file(OutputFile& output) {
  OutputFileState& state = *output.state;
  temporary_to_remove = nullptr;
  ::DeleteFileW(state.temporary.c_str());
  state.temporary.clear();
}

int open_in_place(const ByteString& path, OutputFile& /*output*/) {
  std::wstring wide;
  if (!to_wide(path, wide)) return -1;
  return ::_wopen(wide.c_str(),
                  _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

bool close_file(int fd) { return ::_close(fd) == 0; }
