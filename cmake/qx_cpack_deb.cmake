# Read by cpack before it makes the Debian packages (CPACK_PROJECT_CONFIG_FILE): what only the
# built library can tell, taken from it here.
#   - the runtime package's Depends, from dpkg-shlibdeps on the library;
#   - its symbols file: every symbol the library exports (the 58 functions, the error channel
#     and the exceptions' type information, as host/quarlix_serialcm2.map lists them), each
#     present since this version, and the -dev package whose version packages built against
#     the library depend on.
# The shlibs file and the ldconfig trigger are written at configure time (cmake/qx_install.cmake).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
include(${CPACK_QX_DEB_DIR}/library.cmake)  # QX_LIBRARY, the built library
if(NOT EXISTS "${QX_LIBRARY}")
  message(FATAL_ERROR "build the library before packaging it: ${QX_LIBRARY} is missing")
endif()

find_program(QX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QX_DPKG_SHLIBDEPS)
  # dpkg-shlibdeps wants a source package's debian/control beside it, any content.
  set(work ${CPACK_QX_DEB_DIR}/shlibdeps)
  file(MAKE_DIRECTORY ${work}/debian)
  file(WRITE ${work}/debian/control "")
  execute_process(COMMAND ${QX_DPKG_SHLIBDEPS} -O ${QX_LIBRARY}
    WORKING_DIRECTORY ${work} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^shlibs:Depends=(.+)$")
    message(FATAL_ERROR "dpkg-shlibdeps on ${QX_LIBRARY} failed (${rc}): ${out}${err}")
  endif()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()

execute_process(COMMAND ${CPACK_QX_NM} -D --defined-only ${QX_LIBRARY}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -D ${QX_LIBRARY} failed (${rc})")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(symbols)
foreach(line IN LISTS lines)
  # "address type name": the version script gives the symbols no version node.
  if(line MATCHES "^[0-9a-f]+ [A-Za-z] ([^ ]+)$")
    list(APPEND symbols " ${CMAKE_MATCH_1}@Base ${CPACK_PACKAGE_VERSION}")
  endif()
endforeach()
list(SORT symbols)
list(LENGTH symbols count)
if(count LESS 60)
  message(FATAL_ERROR "${QX_LIBRARY} exports only ${count} symbols")
endif()
list(JOIN symbols "\n" symbols)
file(WRITE ${CPACK_QX_DEB_DIR}/control/symbols
  "${CPACK_QX_SONAME} ${CPACK_QX_RUNTIME_PACKAGE} #MINVER#\n"
  "* Build-Depends-Package: ${CPACK_QX_DEV_PACKAGE}\n${symbols}\n")
