// The Windows replacement (replacement.h): MoveFileExW over the old file,
// which NTFS does in one step, after the new file has been given what a
// write in place would have kept. What is replaced and what is written in
// place: docs/platforms.md, 'What differs on Windows, and why'.
//
// Files are named by path: Windows refuses to rename a directory while a
// file in it is open, so the directory cannot move while the new file is
// written.

#include <aclapi.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <io.h>
#include <windows.h>

#include "platform/platform.h"
#include "platform/unique_name.h"
#include "platform/win32/errors.h"
#include "platform/win32/in_place.h"
#include "platform/win32/replacement.h"
#include "platform/win32/signal_cleanup.h"
#include "platform/win32/wide.h"

namespace {

// What a replacement must remember on Windows: the names as the system
// takes them, and the old file's attributes.
struct OutputFileState {
  std::wstring final;
  std::wstring temporary;
  bool replaces_a_file = false;
  DWORD old_attributes = 0;
};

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
    ::MoveFileExW(aside.c_str(), state.final.c_str(), 0);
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
  if (::SetSecurityInfo(new_file, SE_FILE_OBJECT, what, nullptr, nullptr,
                        old_security.access, nullptr) != ERROR_SUCCESS)
    return false;
  Security given;
  return read_security(new_file, given) &&
         same_access(old_security.access, given.access);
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

// A new file beside the output, which then takes its name by
// MoveFileExW.
class Win32Replacement final : public Replacement {
 public:
  explicit Win32Replacement(const std::string& path) : path_(path) {}

  OutputFileState& state() { return state_; }

  bool replaces_a_file() const override { return state_.replaces_a_file; }
  StepResult make_file(const std::string& suffix) override;
  int file() const override { return fd_; }
  std::string file_path() const override { return temporary_path_; }
  StepResult match_old_file() override;
  StepResult finish_file() override;
  StepResult place() override;
  StepResult look_again() override;
  StepResult remove_file() override;
  // The final file is the output's path itself: no link was followed to it.
  StepResult open_in_place(int& fd) override {
    return ::open_in_place(path_, fd);
  }
  ~Win32Replacement() override {
    if (fd_ >= 0) close_file(fd_);
  }

 private:
  int put_in_place();

  std::string path_;
  std::string temporary_path_;  // empty while there is no new file
  int fd_ = -1;                 // the new file, until it is finished
  OutputFileState state_;
};

// NAME.romlink-XXXXXX beside the final file. Shared for deletion, so that
// an interrupt can remove it while it is open.
StepResult Win32Replacement::make_file(const std::string& suffix) {
  std::string path = path_ + suffix;
  const int converted = to_wide(path, state_.temporary);
  if (converted != 0) return {Step::failed, converted};
  HANDLE file = ::CreateFileW(
      state_.temporary.c_str(),
      GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
      FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return {Step::failed,
            error == ERROR_FILE_EXISTS ? EEXIST : errno_for(error)};
  }
  fd_ = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file), 0);
  if (fd_ < 0) {
    const int error = errno;
    ::CloseHandle(file);
    ::DeleteFileW(state_.temporary.c_str());
    return {Step::failed, error};
  }
  temporary_path_ = std::move(path);
  remove_on_signal(state_.temporary);
  return {};
}

StepResult Win32Replacement::match_old_file() {
  if (!state_.replaces_a_file) return {};
  return {copy_security_from_final_file(
              state_, reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)))
              ? Step::done
              : Step::in_place,
          0};
}

// A file that another user made meanwhile is not replaced (EEXIST). There
// are no permission bits; the attributes come with the rename. A running
// program that cannot be moved aside fails with what the rename said.
int Win32Replacement::put_in_place() {
  if (!state_.replaces_a_file) {
    return ::MoveFileExW(state_.temporary.c_str(), state_.final.c_str(), 0)
               ? 0
               : last_error();
  }
  ::SetFileAttributesW(state_.temporary.c_str(), state_.old_attributes);
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 1; attempt <= RENAME_ATTEMPTS; ++attempt) {
    if (::MoveFileExW(state_.temporary.c_str(), state_.final.c_str(),
                      MOVEFILE_REPLACE_EXISTING))
      return 0;
    error = ::GetLastError();
    if (!is_busy(error)) break;
    ::Sleep(static_cast<DWORD>(10 * attempt));
  }
  if (is_busy(error) && replace_running_file(state_)) return 0;
  return errno_for(error);
}

// A file that appeared at a new output's name (another run's output,
// say): the new file takes its access list, where it may replace it.
// Windows lets nobody rename a file held open without sharing deletion,
// so the finished file is opened again by name.
StepResult Win32Replacement::look_again() {
  if (look_at_final_file(state_) != Existing::replaceable)
    return {Step::in_place, 0};
  if (fd_ >= 0) return match_old_file();
  HANDLE file =
      ::CreateFileW(state_.temporary.c_str(), READ_CONTROL | WRITE_DAC,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {Step::in_place, 0};
  const bool copied = copy_security_from_final_file(state_, file);
  ::CloseHandle(file);
  return {copied ? Step::done : Step::in_place, 0};
}

StepResult Win32Replacement::finish_file() {
  const int closed = close_file(std::exchange(fd_, -1));
  if (closed != 0) return {Step::failed, closed};
  return {};
}

StepResult Win32Replacement::place() {
  const int error = put_in_place();
  if (error == EEXIST) return {Step::changed, 0};
  if (error != 0) return {Step::failed, error};
  forget_removal_on_signal();
  temporary_path_.clear();
  return {};
}

StepResult Win32Replacement::remove_file() {
  if (fd_ >= 0) close_file(std::exchange(fd_, -1));
  if (temporary_path_.empty()) return {};
  forget_removal_on_signal();
  if (!::DeleteFileW(state_.temporary.c_str()))
    return {Step::failed, last_error()};
  temporary_path_.clear();
  return {};
}

}  // namespace

std::uint64_t fresh_seed() {
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  return (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32U) ^
         static_cast<std::uint64_t>(now.QuadPart);
}

// A plain file on a disk, with one name, that we may write. Anything else
// (a device such as CON or NUL, a pipe, a directory, a link, a read-only
// file) is written in place, where the open reports any problem with the
// name itself.
std::unique_ptr<Replacement> plan_replacement(const std::string& path) {
  auto plan = std::make_unique<Win32Replacement>(path);
  OutputFileState& state = plan->state();
  if (to_wide(path, state.final) != 0 || state.final.back() == L'\\')
    return nullptr;
  const Existing existing = look_at_final_file(state);
  if (existing == Existing::nothing || existing == Existing::replaceable)
    return plan;
  return nullptr;
}
