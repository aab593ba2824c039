# Values that romlink's C++ code, this build and the browser page share,
# set here alone and handed to each as it reads them plainly: to the C++
# code as a definition and a configured header, to the page's scripts and
# texts as they are configured (web/).

# The only ROM image length accepted, in bytes: ROM_IMAGE_SIZE in C++,
# RomlinkProtocol.ROM_SIZE on the page.
set(ROMLINK_ROM_IMAGE_SIZE 4096)

# JavaScript knows nothing of the C library's error numbers, so the calls
# of system.js fail with negative numbers of their own, each standing for
# an error number: its name (romlinkFailures.NAME in system.js), what the
# failing call returns, and the error it stands for (BROWSER_FAILURES in
# failures.h).
set(ROMLINK_BROWSER_FAILURES
  NO_SUCH_FILE -2 ENOENT
  UNREADABLE -3 EIO  # the browser can no longer read the file
  SOURCE_SHORTENED -4 SOURCE_ENDED_EARLY
  BAD_DESCRIPTOR -9 EBADF)

set(ROMLINK_BROWSER_FAILURE_ENTRIES "")
set(ROMLINK_BROWSER_FAILURE_MEMBERS "")
set(failures ${ROMLINK_BROWSER_FAILURES})
while(failures)
  list(POP_FRONT failures name result error)
  string(APPEND ROMLINK_BROWSER_FAILURE_ENTRIES "    {\"${name}\", ${result}, ${error}},\n")
  string(APPEND ROMLINK_BROWSER_FAILURE_MEMBERS "    ${name}: ${result},\n")
endwhile()
# Generated headers, which the C++ code includes as it includes its own.
set(ROMLINK_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(src/platform/browser/failures.h.in
  ${ROMLINK_GENERATED_INCLUDE_DIR}/platform/browser/failures.h @ONLY)
