// The Windows side of in_place.h: the output opened by its UTF-16 name
// through the C runtime, its room set aside as its allocation, and its
// length cut by the C runtime.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/errors.h"
#include "platform/win32/in_place.h"
#include "platform/win32/replacement.h"
#include "platform/win32/wide.h"

namespace {

// The file open as `fd`, where it is one on a disk; devices (NUL, CON) and
// pipes have no length to keep or cut.
HANDLE disk_file(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_DISK)
    return INVALID_HANDLE_VALUE;
  return handle;
}

}  // namespace

// The C runtime opens without sharing deletion, so nothing can take the
// file's name while it is open: once its turn is taken it is still the
// file at the name.
StepResult open_in_place(const std::string& path, int& fd) {
  fd = -1;
  std::wstring wide;
  const int converted = to_wide(path, wide);
  if (converted != 0) return {Step::failed, converted};
  fd = ::_wopen(wide.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
  if (fd < 0) return {Step::failed, errno};
  const int error = take_turn(fd, WAIT_FOR_TURN_MS);
  if (error != 0) {
    ::_close(fd);
    fd = -1;
    return {Step::failed, error};
  }
  return {};
}

// Windows' byte-range locks are binding: the lock is on one byte far past
// any file's end, which no read or write reaches, so that it binds only
// those that ask for it. The system lets go of it when the file is closed.
int take_turn(int fd, int wait_ms) {
  HANDLE file = disk_file(fd);
  if (file == INVALID_HANDLE_VALUE) return 0;
  for (int waited = 0, pause = 1;;) {
    OVERLAPPED far_byte{};
    far_byte.Offset = 0xFFFFFFFEU;
    far_byte.OffsetHigh = 0x7FFFFFFFU;
    if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                     0, 1, 0, &far_byte))
      return 0;
    if (::GetLastError() != ERROR_LOCK_VIOLATION) return 0;
    if (waited >= wait_ms) return EBUSY;
    ::Sleep(static_cast<DWORD>(pause));
    waited += pause;
    pause = std::min(pause * 2, 50);
  }
}

// The allocation is set to the image's length, never below the file's
// own, which keeps both the length and the bytes. A file system that
// cannot take it ahead is written as the shell would write it, unless only
// certainty will do.
int reserve_space(int fd, std::uint64_t size, bool only_if_certain) {
  HANDLE file = disk_file(fd);
  LARGE_INTEGER length{};
  if (file == INVALID_HANDLE_VALUE) return 0;
  if (!::GetFileSizeEx(file, &length)) return only_if_certain ? ENOSPC : 0;
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart =
      std::max(length.QuadPart, static_cast<LONGLONG>(size));
  if (::SetFileInformationByHandle(file, FileAllocationInfo, &allocation,
                                   sizeof allocation))
    return 0;
  const int error = last_error();
  if (is_out_of_space(error)) return error;
  return only_if_certain ? ENOSPC : 0;
}

// The C runtime's own size change gives its error as its result. Windows
// has no call that starts writing a file out without waiting for it.
int finish_in_place(int fd, std::uint64_t size) {
  if (disk_file(fd) == INVALID_HANDLE_VALUE) return 0;
  return ::_chsize_s(fd, static_cast<long long>(size));
}

bool is_out_of_space(int error) { return error == ENOSPC; }

namespace {

StepResult step_for(int error) {
  return {error == 0 ? Step::done : Step::failed, error};
}

// The Windows steps of the output's flow.
class Win32OutputSystem final : public OutputSystem {
 public:
  std::unique_ptr<Replacement> plan_replacement(
      const std::string& path) override {
    return ::plan_replacement(path);
  }
  std::uint64_t fresh_seed() override { return ::fresh_seed(); }
  StepResult open_in_place(const std::string& path, int& fd) override {
    return ::open_in_place(path, fd);
  }
  StepResult reserve_space(int fd, std::uint64_t size,
                           bool only_if_certain) override {
    return step_for(::reserve_space(fd, size, only_if_certain));
  }
  StepResult finish_in_place(int fd, std::uint64_t size) override {
    return step_for(::finish_in_place(fd, size));
  }
  StepResult close_file(int fd) override { return step_for(::close_file(fd)); }
  bool is_out_of_space(int error) override { return ::is_out_of_space(error); }
};

}  // namespace

OutputSystem& system_output() {
  static Win32OutputSystem output;
  return output;
}
