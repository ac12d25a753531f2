# Installation, and the package that carries it: a .deb on Linux, a zip on
# Windows.
include(GNUInstallDirs)

install(TARGETS zoplex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(NOT WIN32)
  # The manual page names the version in its title line, so a new project
  # version has to be written there too before anything configures.
  set(zoplexManual ${PROJECT_SOURCE_DIR}/man/zoplex.1)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zoplexManual})
  file(STRINGS ${zoplexManual} zoplexManualTitle REGEX "^\\.TH ")
  string(FIND "${zoplexManualTitle}" "\"zoplex ${PROJECT_VERSION}\"" zoplexVersionAt)
  if(zoplexVersionAt EQUAL -1)
    message(FATAL_ERROR
      "man/zoplex.1 must name \"zoplex ${PROJECT_VERSION}\" in its .TH line, found: ${zoplexManualTitle}")
  endif()
  install(FILES ${zoplexManual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME zoplex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keep files compressed only where compression pays")
# The lines stay as written here in the package's long description.
set(CPACK_PACKAGE_DESCRIPTION
"zoplex decides, file by file, whether a file on a volume with per-file
compression is worth storing compressed. It has the file system compress
each file that a name pattern selects, measures the space the file then
takes on disk, and keeps the compression only where it saves enough (by
default, where the file shrinks to 75 percent of its size or less). It
never reads or writes the content of a file. On Linux it works on btrfs
and needs root.")
set(ZOPLEX_PACKAGE_MAINTAINER "zoplex maintainers <maintainers@zoplex.example>"
  CACHE STRING "Name and address of the package's maintainer")
set(CPACK_PACKAGE_CONTACT ${ZOPLEX_PACKAGE_MAINTAINER})
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS btrfs-progs)
  # Debian ships manual pages compressed; the staged copy is compressed just
  # before the package is built, so that cmake --install still puts the
  # plain page in place.
  find_program(ZOPLEX_GZIP gzip)
  if(ZOPLEX_GZIP)
    set(CPACK_ZOPLEX_GZIP ${ZOPLEX_GZIP})
    set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/compress-manual.cmake)
  endif()
endif()

include(CPack)
