// Ctrl-C, Ctrl-Break and closing the console reach a console program as
// events, each handled on a thread of its own while the program goes on;
// the handler removes the noted file, then leaves the event to the default
// handler, which ends the process. The events cannot be held back: a file
// made just before its note is left by an event between the two.

#include <atomic>
#include <string>

#include <windows.h>

#include "platform/win32/signal_cleanup.h"

namespace {

std::wstring noted_file;
std::atomic<const wchar_t*> file_to_remove{nullptr};
bool handling = false;

BOOL WINAPI remove_file_on_event(DWORD /*event*/) {
  const wchar_t* path = file_to_remove.exchange(nullptr);
  // The file may still be open for writing, but it is shared for
  // deletion: it goes when the process ends, which comes next.
  if (path != nullptr) ::DeleteFileW(path);
  return FALSE;
}

}  // namespace

void remove_on_signal(const std::wstring& path) {
  noted_file = path;
  file_to_remove = noted_file.c_str();
  if (!handling)
    handling = ::SetConsoleCtrlHandler(remove_file_on_event, TRUE) != 0;
}

void forget_removal_on_signal() {
  file_to_remove = nullptr;
  if (handling) ::SetConsoleCtrlHandler(remove_file_on_event, FALSE);
  handling = false;
}
