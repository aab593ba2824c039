// The entry point on every system. Each system hands over its arguments
// in its own form; the platform layer makes them byte strings, which is
// what romlink keeps them as.

#include "platform/platform.h"
#include "run/build_driver.h"

int main(int argc, char** argv) {
  return romlink_main(program_arguments(argc, argv));
}
