# Lists the cases of one GoogleTest program and writes the add_test() lines of its tests (see
# qx_gtest.cmake, which sets the QX_* variables and includes this when ctest starts).
foreach(v QX_RUNNER QX_LAUNCHER QX_ARGS QX_PROPERTIES)
  string(REPLACE "|" ";" ${v} "${${v}}")
endforeach()
set(qx_list_filter)
if(QX_FILTER)
  set(qx_list_filter "--gtest_filter=${QX_FILTER}")
endif()
set(qx_list_com "")
if(NOT QX_COM_BASE STREQUAL "")
  set(qx_list_com ${QX_COM_BASE})
endif()
string(REPLACE "@QX_COM@" "${qx_list_com}" qx_list_launcher "${QX_LAUNCHER}")
file(MAKE_DIRECTORY ${QX_WORKING_DIRECTORY})
execute_process(COMMAND ${qx_list_launcher} ${QX_RUNNER} ${QX_EXE} --gtest_list_tests ${qx_list_filter}
                WORKING_DIRECTORY ${QX_WORKING_DIRECTORY} TIMEOUT 120
                OUTPUT_VARIABLE qx_output RESULT_VARIABLE qx_result ERROR_VARIABLE qx_errors)
if(NOT qx_result EQUAL 0)
  file(WRITE ${QX_LIST} "")
  # A test that fails and says why, instead of a silently empty program.
  file(APPEND ${QX_LIST} "add_test([==[${QX_PREFIX}_LIST_FAILED]==] [==[${QX_CMAKE}]==] -E echo "
       "[==[listing the cases of ${QX_EXE} failed (${qx_result}): ${qx_errors}]==])\n"
       "set_tests_properties([==[${QX_PREFIX}_LIST_FAILED]==] PROPERTIES WILL_FAIL TRUE)\n")
  return()
endif()

# The listing: "Suite." lines (maybe "  # TypeParam = ..."), then "  Case" lines (maybe
# "  # GetParam() = ...").
string(REPLACE "\r" "" qx_output "${qx_output}")
string(REPLACE ";" "\\;" qx_output "${qx_output}")
string(REPLACE "\n" ";" qx_lines "${qx_output}")
set(qx_suite "")
set(qx_groups)       # test names, in order
set(qx_index 0)
set(qx_script "")

function(qx_quote out)
  set(s "")
  foreach(a ${ARGN})
    string(APPEND s " [==[${a}]==]")
  endforeach()
  set(${out} "${s}" PARENT_SCOPE)
endfunction()

function(qx_add name filter skip_regex)
  set(qx_com "")
  if(NOT QX_COM_BASE STREQUAL "")
    math(EXPR qx_com "${QX_COM_BASE} + ${qx_index}")
  endif()
  set(qx_launcher ${QX_LAUNCHER})
  if(NOT QX_LAUNCHER_FOR STREQUAL "" AND NOT filter MATCHES "${QX_LAUNCHER_FOR}")
    set(qx_launcher)
  endif()
  set(qx_cmd ${qx_launcher} ${QX_RUNNER} ${QX_EXE} "--gtest_filter=${filter}" ${QX_ARGS})
  string(REPLACE "@QX_COM@" "${qx_com}" qx_cmd "${qx_cmd}")
  qx_quote(qx_cmd_text ${qx_cmd})
  string(APPEND qx_script "add_test([==[${name}]==]${qx_cmd_text})\n")
  set(qx_dir "${QX_WORKING_DIRECTORY}")
  if(QX_OWN_DIRECTORY)
    set(qx_dir "${QX_WORKING_DIRECTORY}/${QX_PREFIX}.files/${qx_index}")
    file(MAKE_DIRECTORY "${qx_dir}")
  endif()
  qx_quote(qx_props_text WORKING_DIRECTORY ${qx_dir} ${QX_PROPERTIES})
  string(APPEND qx_script "set_tests_properties([==[${name}]==] PROPERTIES${qx_props_text})\n")
  # A filter that selects nothing: the listing and the run disagree about the names.
  string(APPEND qx_script "set_tests_properties([==[${name}]==] PROPERTIES FAIL_REGULAR_EXPRESSION [==[Running 0 tests from]==])\n")
  if(NOT "${skip_regex}" STREQUAL "")
    string(APPEND qx_script "set_tests_properties([==[${name}]==] PROPERTIES SKIP_REGULAR_EXPRESSION [==[${skip_regex}]==])\n")
  endif()
  math(EXPR qx_index "${qx_index} + 1")
  set(qx_index ${qx_index} PARENT_SCOPE)
  set(qx_script "${qx_script}" PARENT_SCOPE)
endfunction()

foreach(line IN LISTS qx_lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(qx_suite "${CMAKE_MATCH_1}")
    if(QX_PER_SUITE)
      # Every case of the suite in one process; a skipped case leaves the others' verdict.
      qx_add("${QX_PREFIX}.${qx_suite}" "${qx_suite}.*" "")
    endif()
  elseif(line MATCHES "^  ([^ ]+)" AND NOT QX_PER_SUITE AND NOT qx_suite STREQUAL "")
    set(qx_case "${CMAKE_MATCH_1}")
    # A case that skips itself is reported as skipped, not as passed.
    qx_add("${QX_PREFIX}.${qx_suite}.${qx_case}" "${qx_suite}.${qx_case}" "[[]  SKIPPED []] 1 test")
  endif()
endforeach()
file(WRITE ${QX_LIST} "${qx_script}")
