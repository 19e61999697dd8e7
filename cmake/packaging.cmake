# Install rules and the Debian package. The manual pages and the package's
# documents are made in the build tree: the pages get the project's version
# and, like the changelog, are compressed the way Debian wants them.
include(GNUInstallDirs)

set(ZORVANE_PACKAGE_MAINTAINER "zorvane packager <packager@example.org>"
    CACHE STRING "The Debian package's maintainer, as: Name <address>")

install(TARGETS zorvane zorvane-dump RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

include(${CMAKE_CURRENT_LIST_DIR}/debian_files.cmake)
set(ZORVANE_DOC_BUILD_DIR ${PROJECT_BINARY_DIR}/doc)
zorvane_debian_changelog(${ZORVANE_DOC_BUILD_DIR}/changelog)
zorvane_debian_copyright(${ZORVANE_DOC_BUILD_DIR}/copyright)
# CMake reruns the configuration when these change.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE)

# gzip -n leaves out the name and time, so that the same sources make the
# same package; without gzip the files are installed as they are.
find_program(ZORVANE_GZIP gzip)
set(compressed "")
set(plain "")
foreach(page IN LISTS ZORVANE_MANUAL_PAGES)
  configure_file(man/${page}.1 ${PROJECT_BINARY_DIR}/man/${page}.1 @ONLY)
  list(APPEND plain ${PROJECT_BINARY_DIR}/man/${page}.1)
endforeach()
list(APPEND plain ${ZORVANE_DOC_BUILD_DIR}/changelog)
if(ZORVANE_GZIP)
  foreach(file IN LISTS plain)
    add_custom_command(OUTPUT ${file}.gz
                       COMMAND ${ZORVANE_GZIP} -9 -n -k -f ${file}
                       DEPENDS ${file} VERBATIM)
    list(APPEND compressed ${file}.gz)
  endforeach()
  add_custom_target(zorvane_documents ALL DEPENDS ${compressed})
  set(suffix .gz)
else()
  set(suffix "")
endif()
foreach(page IN LISTS ZORVANE_MANUAL_PAGES)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.1${suffix}
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES README.md LICENSE CHANGELOG.md
              ${ZORVANE_DOC_BUILD_DIR}/copyright
              ${ZORVANE_DOC_BUILD_DIR}/changelog${suffix}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README links to these by their places beside it.
install(FILES docs/performance.md docs/web-edition.png
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

set(CPACK_PACKAGE_NAME zorvane)
set(CPACK_PACKAGE_VENDOR "The zorvane authors")
set(CPACK_PACKAGE_CONTACT "${ZORVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ABK to KESTRIN agenda file converter")
set(CPACK_PACKAGE_DESCRIPTION
"zorvane reads a file of dated entries in the ABK format and writes the same
entries, record by record, as a KESTRIN file beside it. Entries of the six
ABK entry types are converted byte for byte; entries of other types are
passed over with a warning. The input is never changed or overwritten.

zorvane-dump lists the records of ABK and KESTRIN files with every field
decoded, as text or as JSON Lines, and reports damage where it is.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Checks at packaging time that what the package needs is there, so that a
# package is never made without its dependencies or its compressed files.
set(ZORVANE_PACKAGE_GZIP "${ZORVANE_GZIP}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/package_checks.cmake.in
               ${PROJECT_BINARY_DIR}/package_checks.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/package_checks.cmake)
include(CPack)
