#include <vector>

#include "run/build_driver.h"

// Arguments arrive as bytes, which is what romlink keeps them as.
int main(int argc, char** argv) {
  return romlink_main(std::vector<ByteString>(argv, argv + argc));
}
