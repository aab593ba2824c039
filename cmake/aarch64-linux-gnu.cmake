# Cross-compiles for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu
# and runs what it builds under QEMU's user-mode emulation, so that ctest
# runs the tests on this machine. Everything is linked statically, so no
# ARM libraries are needed at run time. The end-to-end tests start
# romlink themselves, which needs QEMU registered with binfmt_misc (.ci/run
# does that).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64})
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
