// The Windows steps of replacing the output (output_file_steps.h).
// ReplaceFileW puts the new file in the old one's place and gives it what
// a write in place would have kept: the old file's access list,
// attributes and other streams. A program that is running cannot be
// deleted or opened for writing there, but it can be renamed; so, as
// linkers do, the old file is moved aside and the new one takes its name.

#include <aclapi.h>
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
// takes them.
struct OutputFileState {
  std::wstring final;
  std::wstring temporary;
  bool replaces_a_file = false;
};

void OutputFileStateDeleter::operator()(OutputFileState* state) const {
  delete state;
}

namespace {

// Another program may hold the old file for a moment (a virus scanner, an
// indexer, or another romlink replacing it too): the replacement is tried
// again this many times, waiting a little longer each time, about half a
// second in all, before the file is taken for a running program.
constexpr int REPLACE_ATTEMPTS = 10;

std::wstring random_name(const std::wstring& base, const wchar_t* mark,
                         std::uint64_t seed) {
  std::wstring name = base + mark;
  append_unique_letters(name, seed);
  return name;
}

// What Windows says when another program holds the file for a moment.
bool is_busy(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_UNABLE_TO_REMOVE_REPLACED ||
         error == ERROR_UNABLE_TO_MOVE_REPLACEMENT ||
         error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
}

bool fail_with_last_error() {
  errno = errno_for(::GetLastError());
  return false;
}

// ReplaceFileW moves the old file aside, under `aside`, and the new one
// into its place. A running program can be moved aside but not deleted, so
// the old file is removed only afterwards, where it can be; a running one
// stays under a name that says whose it is until the program ends. Where
// the system refuses halfway, having moved the old file aside but not the
// new one in, the old file is put back.
bool replace_file(const OutputFileState& state) {
  const std::wstring aside =
      random_name(state.final, L".romlink-old-", fresh_seed());
  if (::ReplaceFileW(state.final.c_str(), state.temporary.c_str(),
                     aside.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                     nullptr)) {
    ::DeleteFileW(aside.c_str());
    return true;
  }
  const DWORD error = ::GetLastError();
  if (::GetFileAttributesW(state.final.c_str()) == INVALID_FILE_ATTRIBUTES)
    ::MoveFileExW(aside.c_str(), state.final.c_str(), 0);
  ::SetLastError(error);
  return false;
}

// Whether the two open files have the same owner: a new file is its
// creator's, where an old one written in place keeps its own.
bool same_owner(HANDLE old_file, HANDLE new_file) {
  PSID old_owner = nullptr;
  PSID new_owner = nullptr;
  PSECURITY_DESCRIPTOR old_descriptor = nullptr;
  PSECURITY_DESCRIPTOR new_descriptor = nullptr;
  const bool same =
      ::GetSecurityInfo(old_file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                        &old_owner, nullptr, nullptr, nullptr,
                        &old_descriptor) == ERROR_SUCCESS &&
      ::GetSecurityInfo(new_file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                        &new_owner, nullptr, nullptr, nullptr,
                        &new_descriptor) == ERROR_SUCCESS &&
      old_owner != nullptr && new_owner != nullptr &&
      ::EqualSid(old_owner, new_owner);
  if (old_descriptor != nullptr) ::LocalFree(old_descriptor);
  if (new_descriptor != nullptr) ::LocalFree(new_descriptor);
  return same;
}

}  // namespace

// A plain file on a disk, with one name, that we may write. Anything else
// (a device such as CON or NUL, a pipe, a directory, a link, a read-only
// file) is written in place, where the open reports any problem with the
// name itself.
bool inspect_target(const ByteString& path, OutputFile& output) {
  output.state.reset(new OutputFileState());
  output.final_path = path;
  OutputFileState& state = *output.state;
  if (!to_wide(path, state.final) || state.final.empty() ||
      state.final.back() == L'\\' || state.final.back() == L'/')
    return false;
  HANDLE file = ::CreateFileW(
      state.final.c_str(), FILE_READ_ATTRIBUTES,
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
  return plain;
}

std::uint64_t fresh_seed() {
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  return (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32U) ^
         static_cast<std::uint64_t>(now.QuadPart);
}

// Shared for deletion, so that an interrupt can remove it while it is open.
int create_exclusively(const OutputFile& output) {
  OutputFileState& state = *output.state;
  if (!to_wide(output.temporary_path, state.temporary)) return -1;
  HANDLE file = ::CreateFileW(
      state.temporary.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE,
      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    errno = error == ERROR_FILE_EXISTS ? EEXIST : errno_for(error);
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file), 0);
  if (fd < 0) {
    ::CloseHandle(file);
    ::DeleteFileW(state.temporary.c_str());
  }
  return fd;
}

// ReplaceFileW gives the new file the old one's access list and
// attributes, but not its owner: a file someone else owns is written in
// place.
bool copy_old_metadata(const OutputFile& output) {
  if (!output.state->replaces_a_file) return true;
  HANDLE old_file = ::CreateFileW(
      output.state->final.c_str(), READ_CONTROL,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (old_file == INVALID_HANDLE_VALUE) return false;
  const auto new_file = reinterpret_cast<HANDLE>(::_get_osfhandle(output.fd));
  const bool same = same_owner(old_file, new_file);
  ::CloseHandle(old_file);
  return same;
}

// There are no permission bits; the rest comes with put_in_place.
bool copy_old_mode(const OutputFile& /*output*/) { return true; }

bool put_in_place(const OutputFile& output) {
  const OutputFileState& state = *output.state;
  if (!state.replaces_a_file) {
    return ::MoveFileExW(state.temporary.c_str(), state.final.c_str(),
                         MOVEFILE_REPLACE_EXISTING) != 0 ||
           fail_with_last_error();
  }
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 1; attempt <= REPLACE_ATTEMPTS; ++attempt) {
    if (replace_file(state)) return true;
    error = ::GetLastError();
    if (!is_busy(error)) break;
    ::Sleep(static_cast<DWORD>(10 * attempt));
  }
  errno = errno_for(error);
  return false;
}

bool remove_file(const ByteString& path) {
  std::wstring wide;
  if (!to_wide(path, wide)) return false;
  return ::DeleteFileW(wide.c_str()) != 0 || fail_with_last_error();
}

int open_in_place(const ByteString& path) {
  std::wstring wide;
  if (!to_wide(path, wide)) return -1;
  return ::_wopen(wide.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

// Devices (NUL, CON) and pipes have nothing to empty.
bool empty_file(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return false;
  if (::GetFileType(handle) != FILE_TYPE_DISK) return true;
  return ::_chsize_s(fd, 0) == 0;
}

bool close_file(int fd) { return ::_close(fd) == 0; }
