# Installation, and the packages that carry it: a .deb and an .rpm on Linux,
# a zip on Windows.
include(GNUInstallDirs)

install(TARGETS zoplex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(NOT WIN32)
  # The manual pages name the version in their title lines, so a new project
  # version has to be written there too before anything configures.
  foreach(zoplexManual zoplex.1 zoplex-runner.8)
    set(zoplexManualPath ${PROJECT_SOURCE_DIR}/man/${zoplexManual})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zoplexManualPath})
    file(STRINGS ${zoplexManualPath} zoplexManualTitle REGEX "^\\.TH ")
    string(FIND "${zoplexManualTitle}" "\"zoplex ${PROJECT_VERSION}\"" zoplexVersionAt)
    if(zoplexVersionAt EQUAL -1)
      message(FATAL_ERROR
        "man/${zoplexManual} must name \"zoplex ${PROJECT_VERSION}\" in its .TH line, found: ${zoplexManualTitle}")
    endif()
    string(REGEX REPLACE ".*[.]" "man" zoplexManualSection ${zoplexManual})
    install(FILES ${zoplexManualPath} DESTINATION ${CMAKE_INSTALL_MANDIR}/${zoplexManualSection})
  endforeach()
endif()

if(NOT WIN32)
  # The runs that systemd makes: zoplex.timer starts zoplex.service, which
  # runs zoplex-runner over the lines of the configuration. The service and
  # the runner name the installed programs by their full paths, known only
  # when installing (cpack installs under /usr, cmake --install under its
  # prefix), so they are written then.
  set(zoplexSystemd ${PROJECT_SOURCE_DIR}/systemd)
  set(zoplexInstalled ${PROJECT_BINARY_DIR}/installed)
  install(CODE "
    set(ZOPLEX_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/zoplex\")
    set(ZOPLEX_RUNNER \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/zoplex-runner\")
    configure_file(${zoplexSystemd}/zoplex-runner.in ${zoplexInstalled}/zoplex-runner @ONLY)
    configure_file(${zoplexSystemd}/zoplex.service.in ${zoplexInstalled}/zoplex.service @ONLY)
  ")
  install(PROGRAMS ${zoplexInstalled}/zoplex-runner DESTINATION ${CMAKE_INSTALL_LIBEXECDIR})
  install(FILES ${zoplexInstalled}/zoplex.service ${zoplexSystemd}/zoplex.timer
    DESTINATION lib/systemd/system)
  # The configuration, where each family of distributions keeps the settings
  # of its services; the pre-build script leaves each package its own.
  install(FILES ${zoplexSystemd}/zoplex.config DESTINATION /etc/default RENAME zoplex)
  install(FILES ${zoplexSystemd}/zoplex.config DESTINATION /etc/sysconfig RENAME zoplex)
  # The units name the program under the packages' prefix only when cpack
  # installs with that prefix and the staging directory as DESTDIR, which
  # also puts the configuration under /etc rather than the prefix.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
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
and must run as root there: it sets a file's btrfs.compression property,
has btrfs rewrite the file, and reads the file's extent records to learn
how much of it is stored compressed.")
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
  # Debian ships manual pages compressed; the staged pages are compressed
  # just before the package is built, so that cmake --install still puts
  # the plain pages in place. The .deb alone gets its changelog and
  # copyright file there, the changelog compressed as well.
  find_program(ZOPLEX_GZIP gzip)
  set(CPACK_ZOPLEX_DEBIAN_CHANGELOG ${PROJECT_BINARY_DIR}/debian-changelog)
  set(CPACK_ZOPLEX_DEBIAN_COPYRIGHT ${CMAKE_CURRENT_LIST_DIR}/debian-copyright)
  if(ZOPLEX_GZIP)
    set(CPACK_ZOPLEX_GZIP ${ZOPLEX_GZIP})
    set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/compress-manual.cmake
      ${CMAKE_CURRENT_LIST_DIR}/debian-documents.cmake)
  endif()
  list(APPEND CPACK_PRE_BUILD_SCRIPTS ${zoplexSystemd}/keep-configuration.cmake)
  # cpack marks no file as a configuration file by itself: dpkg keeps the
  # administrator's changes to those listed here, on upgrade and removal.
  # The maintainer scripts keep the timer's enablement as systemctl and
  # deb-systemd-helper leave it, and take it away on removal.
  file(WRITE ${PROJECT_BINARY_DIR}/conffiles "/etc/default/zoplex\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/conffiles
    ${zoplexSystemd}/deb/postinst ${zoplexSystemd}/deb/prerm ${zoplexSystemd}/deb/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  # The .rpm is for the distributions that put btrfs first; it comes out of
  # the same cpack run wherever rpmbuild is installed.
  find_program(ZOPLEX_RPMBUILD rpmbuild)
  if(ZOPLEX_RPMBUILD)
    list(APPEND CPACK_GENERATOR RPM)
  endif()
  set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
  set(CPACK_RPM_PACKAGE_RELEASE 1)
  set(CPACK_RPM_PACKAGE_SUMMARY "Keep files on btrfs compressed only where compression pays")
  set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
  set(CPACK_RPM_PACKAGE_VENDOR "${ZOPLEX_PACKAGE_MAINTAINER}")
  # man finds the page only under the system's own prefix.
  set(CPACK_PACKAGE_RELOCATABLE OFF)
  # The directories above the two files belong to the distribution's
  # filesystem package, so the .rpm owns its two files alone; CPack's own
  # list of such directories stops at /usr/share.
  set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1 /usr/share/man/man8 /usr/libexec /usr/lib/systemd /usr/lib/systemd/system
    /etc/sysconfig)
  # An edited configuration stays in place on upgrade, and is kept as
  # .rpmsave on removal.
  set(CPACK_RPM_USER_FILELIST "%config(noreplace) /etc/sysconfig/zoplex")
  # CPack has no variable for weak dependencies other than Suggests, so the
  # Recommends tag goes among the extra lines of the .rpm build file, which land in its
  # preamble. The build-id links would add /usr/lib/.build-id to the files.
  set(CPACK_RPM_SPEC_MORE_DEFINE "Recommends: btrfs-progs\n%define _build_id_links none")
  # The scriptlets that stop and disable the units on erase, written out
  # rather than the %systemd_* macros, which only some build hosts have.
  set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${zoplexSystemd}/rpm/preun)
  set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${zoplexSystemd}/rpm/postun)

  # One changelog entry in each package's form, dated when configured.
  # Without one CPack writes an entry in the name of its own author.
  string(TIMESTAMP zoplexPackageDay "%a %b %d %Y" UTC)
  string(TIMESTAMP zoplexPackageTime "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(zoplexChangelog ${PROJECT_BINARY_DIR}/rpm-changelog)
  file(WRITE ${zoplexChangelog}
    "* ${zoplexPackageDay} ${ZOPLEX_PACKAGE_MAINTAINER} - ${PROJECT_VERSION}-${CPACK_RPM_PACKAGE_RELEASE}\n- zoplex ${PROJECT_VERSION}\n")
  set(CPACK_RPM_CHANGELOG_FILE ${zoplexChangelog})
  file(WRITE ${CPACK_ZOPLEX_DEBIAN_CHANGELOG}
    "zoplex (${PROJECT_VERSION}) unstable; urgency=medium\n\n  * zoplex ${PROJECT_VERSION}\n\n -- ${ZOPLEX_PACKAGE_MAINTAINER}  ${zoplexPackageTime}\n")
endif()

include(CPack)
