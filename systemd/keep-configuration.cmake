# Run by CPack on the staged files before it builds each package: the .deb
# keeps the configuration in /etc/default, the .rpm in /etc/sysconfig.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(otherPlace etc/sysconfig)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(otherPlace etc/default)
else()
  message(FATAL_ERROR "no place for the configuration in a ${CPACK_GENERATOR} package")
endif()
if(NOT EXISTS "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${otherPlace}/zoplex")
  message(FATAL_ERROR "no staged configuration in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${otherPlace}")
endif()
file(REMOVE_RECURSE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${otherPlace}")
# CPack lists the files installed to an absolute place apart, and the .rpm
# takes each as a configuration file of its own.
list(REMOVE_ITEM CPACK_ABSOLUTE_DESTINATION_FILES "/${otherPlace}/zoplex")
