# Sources of layer folders: every .cpp, where files ending in _posix or _win32 are only compiled
# for their own system (QX_OS). Folders are taken relative to the calling CMakeLists.txt unless
# they are absolute.
function(qx_layer_sources out)
  set(result)
  foreach(dir ${ARGN})
    if(NOT IS_ABSOLUTE ${dir})
      set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
    endif()
    file(GLOB files CONFIGURE_DEPENDS ${dir}/*.cpp)
    foreach(f ${files})
      if(f MATCHES "_(posix|win32)\\.cpp$" AND NOT f MATCHES "_${QX_OS}\\.cpp$")
        continue()
      endif()
      list(APPEND result ${f})
    endforeach()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
