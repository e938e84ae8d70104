# One CTest test per GoogleTest case (or per test suite, where one process per case costs too
# much), found when ctest starts: the program is asked for its cases then (--gtest_list_tests),
# never at build time, so a Windows program is listed under Wine only once the test run has
# started its server. The list is kept in the build tree and made again when the program is
# newer than it.
#
#   qx_gtest_tests(<target>
#     [PER_SUITE]                   one test per test suite, its cases in one process
#     [LAUNCHER cmd...]             what the program runs under (the pty rig; Wine's runner
#                                   comes after it by itself in a Windows tree); the cases are
#                                   listed under it too, as their names may depend on it
#     [LAUNCHER_FOR regex]          only the tests whose name (<Suite>.<Case>) matches run
#                                   under the launcher, the others run directly (default: all)
#     [ARGS args...]                more arguments for the program
#     [FILTER gtest-filter]         only these cases
#     [COM_BASE n]                  "@QX_COM@" in LAUNCHER and ARGS becomes n + the test's
#                                   index: a COM number of its own for each test
#     [PREFIX name]                 tests are named <name>.<Suite>.<Case> (default: the target)
#     [WORKING_DIRECTORY dir]
#     [OWN_DIRECTORY]               each test works in a folder of its own,
#                                   <dir>/<name>.files/<index>, for programs that write files
#                                   into their working directory
#     [PROPERTIES prop value...])   set on every test (TIMEOUT, RESOURCE_LOCK, ...)
#
# A test whose filter selects no case fails (the listing and the run disagree), and a case that
# skips itself is reported as skipped.
#
# Names: "unit_dispatch.Rings.WrapsAround", "unit_dispatch.Sim/BackendSuite.Reads/0"; with
# PER_SUITE "unit_dispatch.Rings". `ctest -R unit_dispatch` runs a whole program,
# `ctest -R Rings.WrapsAround` one case.
set(QX_GTEST_ADD_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/qx_gtest_add.cmake)

function(qx_gtest_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "PER_SUITE;OWN_DIRECTORY" "FILTER;COM_BASE;PREFIX;WORKING_DIRECTORY;LAUNCHER_FOR"
                        "LAUNCHER;ARGS;PROPERTIES")
  if(NOT arg_PREFIX)
    set(arg_PREFIX ${target})
  endif()
  if(NOT arg_WORKING_DIRECTORY)
    set(arg_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${arg_PREFIX}_gtests)
  # Lists travel as text with "|" between the items (no item here holds one).
  string(REPLACE ";" "|" launcher "${arg_LAUNCHER}")
  string(REPLACE ";" "|" runner "${QX_RUN}")
  string(REPLACE ";" "|" args "${arg_ARGS}")
  string(REPLACE ";" "|" properties "${arg_PROPERTIES}")
  if(arg_PER_SUITE AND arg_FILTER)
    message(FATAL_ERROR "qx_gtest_tests(${target}): PER_SUITE and FILTER together would run cases outside the filter")
  endif()
  if(arg_PER_SUITE)
    set(per_suite 1)
  else()
    set(per_suite 0)
  endif()
  if(arg_OWN_DIRECTORY)
    set(own_directory 1)
  else()
    set(own_directory 0)
  endif()
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT
"set(qx_exe [==[$<TARGET_FILE:${target}>]==])
set(qx_list [==[${base}_tests.cmake]==])
if(NOT EXISTS \"\${qx_exe}\")
  add_test([==[${arg_PREFIX}_NOT_BUILT]==] [==[${arg_PREFIX}_NOT_BUILT]==])
  return()
endif()
if(NOT EXISTS \"\${qx_list}\" OR NOT \"\${qx_list}\" IS_NEWER_THAN \"\${qx_exe}\" OR
   NOT \"\${qx_list}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR
   NOT \"\${qx_list}\" IS_NEWER_THAN [==[${QX_GTEST_ADD_SCRIPT}]==])
  set(QX_EXE \"\${qx_exe}\")
  set(QX_LIST \"\${qx_list}\")
  set(QX_PREFIX [==[${arg_PREFIX}]==])
  set(QX_RUNNER [==[${runner}]==])
  set(QX_LAUNCHER [==[${launcher}]==])
  set(QX_ARGS [==[${args}]==])
  set(QX_FILTER [==[${arg_FILTER}]==])
  set(QX_LAUNCHER_FOR [==[${arg_LAUNCHER_FOR}]==])
  set(QX_COM_BASE [==[${arg_COM_BASE}]==])
  set(QX_PER_SUITE ${per_suite})
  set(QX_OWN_DIRECTORY ${own_directory})
  set(QX_WORKING_DIRECTORY [==[${arg_WORKING_DIRECTORY}]==])
  set(QX_PROPERTIES [==[${properties}]==])
  set(QX_CMAKE [==[${CMAKE_COMMAND}]==])
  include([==[${QX_GTEST_ADD_SCRIPT}]==])
endif()
include(\"\${qx_list}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
