# The manual page, the Debian changelog and the copyright file take the
# version, the date and the licence from here and are installed as
# Debian's policy asks: compressed where it says so (-n keeps the archive
# reproducible), the copyright file in its machine-readable form. Every
# build makes them, so that installing and packaging work from any tree.
configure_file(man/romlink.1.in romlink.1 @ONLY)
configure_file(packaging/changelog.in changelog @ONLY)
file(READ LICENSE license_text)
string(REGEX REPLACE "^MIT License\n\nCopyright \\(c\\) [^\n]*\n\n" ""
  license_body "${license_text}")
string(REGEX REPLACE "\n+$" "" license_body "${license_body}")
string(REPLACE "\n\n" "\n.\n" license_body "${license_body}")
string(REPLACE "\n" "\n " license_body "${license_body}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: romlink

Files: *
Copyright: 2026 The romlink authors
License: Expat
 ${license_body}
")
foreach(page romlink.1 changelog)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND gzip -9 -n -c ${page} > ${page}.gz
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${page}
    COMMENT "Compressing ${page}")
endforeach()
add_custom_target(documents ALL DEPENDS
  ${CMAKE_CURRENT_BINARY_DIR}/romlink.1.gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
if(WIN32)
  # Windows has no manual pages: the zip holds the page as HTML, beside
  # the README and the licence.
  find_program(MANDOC mandoc REQUIRED)
  add_custom_command(
    OUTPUT romlink.html
    COMMAND ${MANDOC} -Thtml romlink.1 > romlink.html
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/romlink.1
    COMMENT "Rendering the manual page as HTML")
  add_custom_target(manual_html ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/romlink.html)
  install(FILES README.md LICENSE ${CMAKE_CURRENT_BINARY_DIR}/romlink.html
    DESTINATION .)
else()
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/romlink.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
    ${CMAKE_CURRENT_BINARY_DIR}/copyright
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
  if(CMAKE_CROSSCOMPILING)
    # The tarball carries the licence as it stands, too.
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
  install(FILES completion/romlink.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME romlink)
endif()
