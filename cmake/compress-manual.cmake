# Run by CPack on the staged files before it builds each package: Debian
# wants manual pages compressed, without a name or time stamp in the gzip
# header.
file(GLOB_RECURSE zoplexPages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/zoplex.1"
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/zoplex-runner.8")
list(LENGTH zoplexPages zoplexPageCount)
if(NOT zoplexPageCount EQUAL 2)
  message(FATAL_ERROR "not the two staged manual pages under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}: ${zoplexPages}")
endif()
foreach(page IN LISTS zoplexPages)
  execute_process(COMMAND ${CPACK_ZOPLEX_GZIP} -9 -n -f ${page} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
endforeach()
