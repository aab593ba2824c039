// A program that only waits, for the Windows tests to replace its file
// while it runs.
#include <windows.h>

int main() {
  ::Sleep(60000);
  return 0;
}
