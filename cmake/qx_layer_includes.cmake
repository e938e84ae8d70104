# Checks the includes of one layer folder by name (cmake -P, run by the build before the layer
# compiles; see qx_layers.cmake). An include "<layer>/<header>" of another layer must be of a
# layer this one uses, and of a header that layer offers where it offers only some.
#   -DLAYER=<name> -DDIR=<folder> -DLAYERS=<all layer names> -DALLOWED=<used layers and
#   offered headers> -DSTAMP=<file written when the check passes>; lists are comma-separated.
cmake_minimum_required(VERSION 3.18)
string(REPLACE "," ";" layers "${LAYERS}")
string(REPLACE "," ";" allowed "${ALLOWED}")

file(GLOB files ${DIR}/*.h ${DIR}/*.cpp ${DIR}/*.inc)
set(wrong)
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][A-Za-z0-9_]+/")
  get_filename_component(file_name ${file} NAME)
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*$" "\\1" header "${line}")
    string(REGEX REPLACE "/.*$" "" layer "${header}")
    if(layer STREQUAL LAYER OR NOT layer IN_LIST layers)
      continue()
    endif()
    if(layer IN_LIST allowed OR header IN_LIST allowed)
      continue()
    endif()
    list(APPEND wrong "${LAYER}/${file_name}: #include \"${header}\"")
  endforeach()
endforeach()

if(wrong)
  string(REPLACE ";" "\n  " wrong "${wrong}")
  if(allowed)
    string(REPLACE ";" ", " uses "${allowed}")
  else()
    set(uses "no other layer")
  endif()
  message(FATAL_ERROR "The ${LAYER} layer includes what it may not use:\n  ${wrong}\n"
                      "It may include its own headers and: ${uses}.")
endif()
file(TOUCH ${STAMP})
