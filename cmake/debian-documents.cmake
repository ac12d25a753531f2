# Run by CPack on the staged files before it builds each package: the .deb
# gets the documents that Debian asks of every package in
# /usr/share/doc/zoplex, its changelog (changelog.gz, the name for a native
# package, compressed as the manual pages are) and its copyright file.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(documents "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc/zoplex")
file(MAKE_DIRECTORY "${documents}")
file(COPY "${CPACK_ZOPLEX_DEBIAN_COPYRIGHT}" DESTINATION "${documents}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RENAME "${documents}/debian-copyright" "${documents}/copyright")
file(COPY "${CPACK_ZOPLEX_DEBIAN_CHANGELOG}" DESTINATION "${documents}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RENAME "${documents}/debian-changelog" "${documents}/changelog")
execute_process(COMMAND ${CPACK_ZOPLEX_GZIP} -9 -n -f "${documents}/changelog" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${documents}/changelog")
endif()
