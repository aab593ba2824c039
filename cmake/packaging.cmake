# The Debian package (the `deb` presets). Distributions want programs
# linked dynamically against their shared libraries, so that preset turns
# ROMLINK_STATIC off, and dpkg-shlibdeps finds what the package depends on.
# On Windows, `cpack -G ZIP` makes romlink-VERSION-win64.zip instead.
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME romlink-${PROJECT_VERSION}-win64)
elseif(CMAKE_CROSSCOMPILING)
  # Another processor's Linux (64-bit ARM): a tarball of the static
  # executable and its documents, to unpack anywhere.
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME
    romlink-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_PACKAGE_NAME romlink)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "romlink joins the beginning part of an emulator executable, a ${ROMLINK_ROM_IMAGE_SIZE}-byte\nROM image patched from a CSV list, and an optional ending part into one\nstandalone executable.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ROMLINK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)
