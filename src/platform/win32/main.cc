#include <vector>

#include "platform/win32/wide.h"
#include "run/build_driver.h"

// The wide entry point gets the arguments as the user typed them, in any
// script, where main would get them squeezed into the ANSI code page. They
// go on as UTF-8, which is what romlink keeps and prints. MinGW-w64 does
// not expand wildcards, so "*.bin" arrives as typed, as on other systems.
int wmain(int argc, wchar_t** argv) {
  std::vector<ByteString> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.push_back(to_utf8(argv[i]));
  return romlink_main(arguments);
}
