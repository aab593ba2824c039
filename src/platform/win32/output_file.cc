// The Windows steps of replacing the output (output_file_steps.h):
// MoveFileExW over the old file, which NTFS does in one step, after the
// new file has been given what a write in place would have kept: the old
// file's owner (or the output is written in place), its access list and
// its attributes. A file with other streams than its data is written in
// place. A program that is running cannot be replaced or opened for
// writing there, but it can be renamed; so, as linkers do, the running
// file is moved aside and the new one takes its name.

#include <aclapi.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "platform/output_file_steps.h"
#include "platform/unique_name.h"
#include "platform/win32/errors.h"
#include "platform/win32/wide.h"

// What a replacement must remember on Windows: the names as the system
// takes them, and the old file's attributes.
struct OutputFileState {
  std::wstring final;
  std::wstring temporary;
  bool replaces_a_file = false;
  DWORD old_attributes = 0;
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

// Whether the user may write the file `name`: a program that runs is held
// against writing (a sharing violation), but a file the user has no right
// to write must not be replaced by a rename, which needs less.
bool may_write(const std::wstring& name) {
  HANDLE file = ::CreateFileW(
      name.c_str(), FILE_WRITE_DATA,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return ::GetLastError() != ERROR_ACCESS_DENIED;
  ::CloseHandle(file);
  return true;
}

// A running program cannot be replaced, but it can be renamed: it is moved
// aside, and removed once it can be, which for a running program is only
// after it ends; its name says whose it is.
bool replace_running_file(const OutputFileState& state) {
  const std::wstring aside =
      random_name(state.final, L".romlink-old-", fresh_seed());
  if (!may_write(state.final) ||
      !::MoveFileExW(state.final.c_str(), aside.c_str(), 0))
    return false;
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

// The owner and access list of an open file, with what they came in.
struct Security {
  Security() = default;
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;
  ~Security() {
    if (descriptor != nullptr) ::LocalFree(descriptor);
  }

  PSID owner = nullptr;
  PACL access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
};

bool read_security(HANDLE file, Security& security) {
  return ::GetSecurityInfo(
             file, SE_FILE_OBJECT,
             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
             &security.owner, nullptr, &security.access, nullptr,
             &security.descriptor) == ERROR_SUCCESS &&
         security.owner != nullptr;
}

bool same_access(PACL a, PACL b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->AclSize == b->AclSize && std::memcmp(a, b, a->AclSize) == 0;
}

// Gives the new file the old one's access list, inherited from the
// directory or not as it was; a new file's owner cannot be chosen, so a
// file of another owner is written in place.
bool copy_security(HANDLE old_file, HANDLE new_file) {
  Security old_security;
  Security new_security;
  if (!read_security(old_file, old_security) ||
      !read_security(new_file, new_security) ||
      !::EqualSid(old_security.owner, new_security.owner))
    return false;
  if (same_access(old_security.access, new_security.access)) return true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(old_security.descriptor, &control,
                                      &revision))
    return false;
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0
                                       ? PROTECTED_DACL_SECURITY_INFORMATION
                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
  return ::SetSecurityInfo(new_file, SE_FILE_OBJECT, what, nullptr, nullptr,
                           old_security.access, nullptr) == ERROR_SUCCESS;
}

// Whether the file has named streams besides its data, which a new file
// would lack. A system that lists none has none.
bool has_other_streams(const std::wstring& name) {
  WIN32_FIND_STREAM_DATA stream{};
  HANDLE streams =
      ::FindFirstStreamW(name.c_str(), FindStreamInfoStandard, &stream, 0);
  if (streams == INVALID_HANDLE_VALUE)
    return ::GetLastError() != ERROR_HANDLE_EOF;
  int count = 1;
  while (::FindNextStreamW(streams, &stream)) ++count;
  ::FindClose(streams);
  return count > 1;
}

// What is at the final name.
enum class Existing { nothing, replaceable, other };

// Looks at the final file and notes whether a new file may replace it,
// and its attributes.
Existing look_at_final_file(OutputFileState& state) {
  state.replaces_a_file = false;
  HANDLE file = ::CreateFileW(
      state.final.c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return ::GetLastError() == ERROR_FILE_NOT_FOUND ? Existing::nothing
                                                    : Existing::other;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool plain = ::GetFileType(file) == FILE_TYPE_DISK &&
                     ::GetFileInformationByHandle(file, &info) &&
                     (info.dwFileAttributes &
                      (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                       FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DEVICE)) == 0 &&
                     info.nNumberOfLinks == 1;
  ::CloseHandle(file);
  if (!plain || !may_write(state.final) || has_other_streams(state.final))
    return Existing::other;
  state.replaces_a_file = true;
  state.old_attributes = info.dwFileAttributes;
  return Existing::replaceable;
}

// Gives the file open as `new_file` the old file's access list, once the
// old file can be opened: another run may be replacing it this moment.
bool copy_security_from_final_file(const OutputFileState& state,
                                   HANDLE new_file) {
  HANDLE old_file = INVALID_HANDLE_VALUE;
  for (int attempt = 1; attempt <= RENAME_ATTEMPTS; ++attempt) {
    old_file = ::CreateFileW(
        state.final.c_str(), READ_CONTROL,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (old_file != INVALID_HANDLE_VALUE) break;
    const DWORD error = ::GetLastError();
    if (!is_busy(error) && error != ERROR_FILE_NOT_FOUND) return false;
    ::Sleep(static_cast<DWORD>(10 * attempt));
  }
  if (old_file == INVALID_HANDLE_VALUE) return false;
  const bool copied = copy_security(old_file, new_file);
  ::CloseHandle(old_file);
  return copied;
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
  const Existing existing = look_at_final_file(state);
  return existing == Existing::nothing || existing == Existing::replaceable;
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
      state.temporary.c_str(),
      GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
      FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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

bool copy_old_metadata(const OutputFile& output) {
  if (!output.state->replaces_a_file) return true;
  return copy_security_from_final_file(
      *output.state, reinterpret_cast<HANDLE>(::_get_osfhandle(output.fd)));
}

// There are no permission bits; the attributes come with put_in_place.
bool copy_old_mode(const OutputFile& /*output*/) { return true; }

// A file that another user made meanwhile is not replaced.
bool put_in_place(const OutputFile& output) {
  const OutputFileState& state = *output.state;
  if (!state.replaces_a_file) {
    return ::MoveFileExW(state.temporary.c_str(), state.final.c_str(), 0) !=
               0 ||
           fail_with_last_error();
  }
  ::SetFileAttributesW(state.temporary.c_str(), state.old_attributes);
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 1; attempt <= RENAME_ATTEMPTS; ++attempt) {
    if (::MoveFileExW(state.temporary.c_str(), state.final.c_str(),
                      MOVEFILE_REPLACE_EXISTING))
      return true;
    error = ::GetLastError();
    if (!is_busy(error)) break;
    ::Sleep(static_cast<DWORD>(10 * attempt));
  }
  if (is_busy(error) && replace_running_file(state)) return true;
  errno = errno_for(error);
  return false;
}

// Windows lets nobody rename a file that is held open without sharing
// deletion; the temporary file is opened again by name instead.
int duplicate_for_reading(const OutputFile& /*output*/) { return -1; }

// A file that appeared at a new output's name (another run's output,
// say): the new file takes its access list, where it may replace it.
bool look_again(OutputFile& output, int /*image*/) {
  OutputFileState& state = *output.state;
  if (look_at_final_file(state) != Existing::replaceable) return false;
  HANDLE file =
      ::CreateFileW(state.temporary.c_str(), READ_CONTROL | WRITE_DAC,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool copied = copy_security_from_final_file(state, file);
  ::CloseHandle(file);
  return copied;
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
