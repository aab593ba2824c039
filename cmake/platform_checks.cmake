# The platform layer: every system call lives in src/platform/, in one
# version per system, and the features it may use are found by checks,
# not guessed from the system's name: one check for each call, constant or
# member the code depends on, named after it (or after the one header that
# brings a group of them). Each check's answer reaches the code as
# ROMLINK_HAVE_<FEATURE>, 1 or 0, which the platform files test. Any of
# them can be forced off (ROMLINK_FORCE_OFF, a list), so that every
# fall-back is built and tested on a system that has the feature too.
set(ROMLINK_FEATURES COPY_FILE_RANGE SENDFILE MREMAP STATX INODE_FLAGS FIEMAP
  LINUX_MAGIC RENAMEAT2 SYNC_FILE_RANGE FALLOCATE XATTR LINUX_SIGNALS
  ST_TIM ST_TIMESPEC)
set(ROMLINK_FORCE_OFF "" CACHE STRING
  "Platform features to leave out even where the system has them, as a list (COPY_FILE_RANGE;STATX;...)")
foreach(feature IN LISTS ROMLINK_FEATURES)
  set(ROMLINK_HAVE_${feature} 0)
endforeach()
if(EMSCRIPTEN)
  # In a browser page: the user's File objects, read through system.js,
  # stand in for files. WebAssembly's own exceptions are the smallest way
  # to unwind a run, and the browsers the page serves all have them.
  set(ROMLINK_PLATFORM browser)
  set(ROMLINK_PLATFORM_SOURCES src/platform/browser/platform.cc
    src/platform/browser/output_system.cc)
  add_compile_options(-fwasm-exceptions)
  add_link_options(-fwasm-exceptions)
elseif(WIN32)
  set(ROMLINK_PLATFORM win32)
  set(ROMLINK_PLATFORM_SOURCES src/platform/win32/platform.cc
    src/platform/win32/in_place.cc src/platform/win32/replacement.cc
    src/platform/win32/wide.cc src/platform/win32/errors.cc
    src/platform/win32/signal_cleanup.cc src/platform/memory/memory_reserve.cc)
else()
  set(ROMLINK_PLATFORM posix)
  set(ROMLINK_PLATFORM_SOURCES src/platform/posix/platform.cc
    src/platform/posix/system_calls.cc src/platform/posix/output_system.cc
    src/platform/posix/in_place.cc src/platform/posix/replacement.cc
    src/platform/posix/replace_rules.cc src/platform/posix/signal_cleanup.cc
    src/platform/posix/system_checks.cc src/platform/posix/attributes.cc
    src/platform/memory/memory_reserve.cc)
  include(CheckCXXSourceCompiles)
  # The file times in nanoseconds, which every POSIX system keeps, under
  # POSIX's names (st_atim, st_mtim, st_ctim) or, as on macOS, under its
  # own (st_atimespec and the rest).
  check_cxx_source_compiles("
    #include <sys/stat.h>
    int main() { struct stat s{}; return (int)(s.st_atim.tv_nsec + s.st_mtim.tv_nsec + s.st_ctim.tv_nsec); }"
    ROMLINK_CHECK_ST_TIM)
  check_cxx_source_compiles("
    #include <sys/stat.h>
    int main() { struct stat s{}; return (int)(s.st_atimespec.tv_nsec + s.st_mtimespec.tv_nsec + s.st_ctimespec.tv_nsec); }"
    ROMLINK_CHECK_ST_TIMESPEC)
  # The portable build stands in for systems other than Linux, such as
  # macOS: it leaves out the Linux calls, as they lack them, and so copies
  # parts through a buffer, reserves room instead of remapping it, and
  # writes every existing output in place (without statx's checks and the
  # attribute calls, a new file could not be made to match the old one).
  if(NOT ROMLINK_PORTABLE)
    check_cxx_source_compiles("
      #include <unistd.h>
      int main() { return (int)copy_file_range(0, 0, 1, 0, 1, 0); }"
      ROMLINK_CHECK_COPY_FILE_RANGE)
    check_cxx_source_compiles("
      #include <sys/sendfile.h>
      int main() { return (int)sendfile(1, 0, 0, 1); }"
      ROMLINK_CHECK_SENDFILE)
    check_cxx_source_compiles("
      #include <sys/mman.h>
      int main() { return mremap(0, 1, 2, MREMAP_MAYMOVE) != 0 && MADV_HUGEPAGE != 0; }"
      ROMLINK_CHECK_MREMAP)
    check_cxx_source_compiles("
      #include <fcntl.h>
      #include <sys/stat.h>
      int main() {
        struct statx info;
        return statx(0, \"\", AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &info) +
               (int)(STATX_ATTR_MOUNT_ROOT | STATX_ATTR_IMMUTABLE |
                     STATX_ATTR_APPEND | STATX_ATTR_VERITY);
      }"
      ROMLINK_CHECK_STATX)
    check_cxx_source_compiles("
      #include <linux/fs.h>
      #include <sys/ioctl.h>
      int main() {
        struct fsxattr extended;
        return ioctl(0, FS_IOC_GETFLAGS, 0) + ioctl(0, FS_IOC_SETFLAGS, 0) +
               ioctl(0, FS_IOC_FSGETXATTR, &extended) +
               ioctl(0, FS_IOC_FSSETXATTR, &extended) + FS_NOCOW_FL +
               FS_EXTENT_FL + (int)FS_XFLAG_COWEXTSIZE;
      }"
      ROMLINK_CHECK_INODE_FLAGS)
    check_cxx_source_compiles("
      #include <linux/fiemap.h>
      #include <linux/fs.h>
      #include <sys/ioctl.h>
      int main() {
        struct fiemap map;
        return ioctl(0, FS_IOC_FIEMAP, &map) + (int)FIEMAP_EXTENT_SHARED;
      }"
      ROMLINK_CHECK_FIEMAP)
    # The file system types that fstatfs gives, as the kernel numbers them.
    check_cxx_source_compiles("
      #include <linux/magic.h>
      #include <sys/vfs.h>
      int main() {
        struct statfs info;
        return fstatfs(0, &info) + (info.f_type == EXT4_SUPER_MAGIC) +
               (int)(XFS_SUPER_MAGIC + TMPFS_MAGIC + RAMFS_MAGIC +
                     MSDOS_SUPER_MAGIC + EXFAT_SUPER_MAGIC + FUSE_SUPER_MAGIC +
                     BTRFS_SUPER_MAGIC + PROC_SUPER_MAGIC);
      }"
      ROMLINK_CHECK_LINUX_MAGIC)
    check_cxx_source_compiles("
      #include <cstdio>
      #include <fcntl.h>
      int main() { return renameat2(0, \"\", 0, \"\", RENAME_NOREPLACE | RENAME_EXCHANGE); }"
      ROMLINK_CHECK_RENAMEAT2)
    check_cxx_source_compiles("
      #include <fcntl.h>
      int main() { return sync_file_range(0, 0, 0, SYNC_FILE_RANGE_WRITE); }"
      ROMLINK_CHECK_SYNC_FILE_RANGE)
    check_cxx_source_compiles("
      #include <fcntl.h>
      int main() { return fallocate(0, FALLOC_FL_KEEP_SIZE | FALLOC_FL_UNSHARE_RANGE, 0, 1); }"
      ROMLINK_CHECK_FALLOCATE)
    check_cxx_source_compiles("
      #include <sys/xattr.h>
      int main() {
        char b[1];
        return (int)flistxattr(0, b, 1) + (int)fgetxattr(0, \"\", b, 1) +
               fsetxattr(0, \"\", b, 1, 0) + fremovexattr(0, \"\");
      }"
      ROMLINK_CHECK_XATTR)
    # Linux's own signals beyond POSIX's that end a process by default.
    check_cxx_source_compiles("
      #include <csignal>
      int main() { return SIGSTKFLT + SIGPWR + SIGIO + SIGRTMIN + SIGRTMAX; }"
      ROMLINK_CHECK_LINUX_SIGNALS)
  endif()
  foreach(feature IN LISTS ROMLINK_FEATURES)
    if(ROMLINK_CHECK_${feature} AND NOT feature IN_LIST ROMLINK_FORCE_OFF)
      set(ROMLINK_HAVE_${feature} 1)
    endif()
  endforeach()
endif()
list(APPEND ROMLINK_PLATFORM_SOURCES
  src/platform/memory/memory_${ROMLINK_PLATFORM}.cc)
set(ROMLINK_FEATURE_DEFINITIONS)
foreach(feature IN LISTS ROMLINK_FEATURES)
  list(APPEND ROMLINK_FEATURE_DEFINITIONS ROMLINK_HAVE_${feature}=${ROMLINK_HAVE_${feature}})
endforeach()
message(STATUS "romlink platform: ${ROMLINK_PLATFORM}; ${ROMLINK_FEATURE_DEFINITIONS}")
# The features this build uses, one a line, for .ci/each-switch-off.
set(features_found)
foreach(feature IN LISTS ROMLINK_FEATURES)
  if(ROMLINK_HAVE_${feature})
    string(APPEND features_found "${feature}\n")
  endif()
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/platform_features.txt "${features_found}")
# What the tests expect of a POSIX build that cannot copy attributes.
set(existing_outputs_in_place
  $<$<AND:$<STREQUAL:${ROMLINK_PLATFORM},posix>,$<NOT:${ROMLINK_HAVE_XATTR}>>:ROMLINK_EXISTING_OUTPUTS_IN_PLACE>)
