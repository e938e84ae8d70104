# The library's layers: one folder and one build target (qx_layer_<name>) each. A layer's
# target sees only its own headers and those of the layers it names, so an include that goes
# the wrong way fails to build:
#
#   - every layer has an include root in the build tree, qx_layers/<name>, whose one entry
#     <name>/ links to the layer's folder; the repository root is no include directory of any
#     layer. A layer passes its root on to the layers that link it.
#   - a layer that offers only some of its headers to its users (OFFERS) keeps its full root to
#     itself and passes on a root holding just those headers.
#   - a layer's own includes are also checked by name before it compiles (qx_layer_includes.cmake):
#     that catches a header that is only visible because a public header of a used layer
#     includes it (a port header brings the dispatcher's headers to the host).
#
# qx_layer(<name> [OBJECT] [OFFERS <header>...] [PUBLIC <layer>...] [PRIVATE <layer>...])
#   PUBLIC: layers whose headers the layer's own headers include (passed on to its users);
#   PRIVATE: layers only its sources use. Both are the layers it may include and call.
set(QX_LAYER_ROOTS ${CMAKE_BINARY_DIR}/qx_layers)
set(QX_LAYER_NAMES platform errors clock net portmap dispatch device port host)

function(qx_layer name)
  cmake_parse_arguments(L "OBJECT" "" "OFFERS;PUBLIC;PRIVATE" ${ARGN})
  set(target qx_layer_${name})
  set(dir ${PROJECT_SOURCE_DIR}/${name})

  qx_layer_sources(sources ${dir})
  # The OS entry point (DllMain or constructor/destructor) belongs to the shipped library alone.
  list(FILTER sources EXCLUDE REGEX "/library_entry_[a-z0-9]+\\.cpp$")
  # A layer with nothing to compile for this system is headers only.
  set(public PUBLIC)
  set(private PRIVATE)
  if(NOT sources)
    add_library(${target} INTERFACE)
    set(public INTERFACE)
    set(private INTERFACE)
  elseif(L_OBJECT)
    add_library(${target} OBJECT ${sources})
  else()
    add_library(${target} STATIC ${sources})
  endif()

  set(root ${QX_LAYER_ROOTS}/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${dir} ${root}/${name} SYMBOLIC)
  if(L_OFFERS)
    set(offered ${QX_LAYER_ROOTS}/${name}.offered)
    file(REMOVE_RECURSE ${offered})
    file(MAKE_DIRECTORY ${offered}/${name})
    foreach(header ${L_OFFERS})
      if(NOT EXISTS ${dir}/${header})
        message(FATAL_ERROR "layer ${name} offers ${header}, which is not in ${dir}")
      endif()
      file(CREATE_LINK ${dir}/${header} ${offered}/${name}/${header} SYMBOLIC)
    endforeach()
    if(sources)
      target_include_directories(${target} PRIVATE ${root})
    endif()
    target_include_directories(${target} INTERFACE ${offered})
  else()
    target_include_directories(${target} ${public} ${root})
  endif()

  foreach(scope PUBLIC PRIVATE)
    string(TOLOWER ${scope} link_scope)
    foreach(used ${L_${scope}})
      if(NOT TARGET qx_layer_${used})
        message(FATAL_ERROR "layer ${name} uses ${used}, which is not declared before it")
      endif()
      target_link_libraries(${target} ${${link_scope}} qx_layer_${used})
    endforeach()
  endforeach()

  # What the include check allows: the used layers, each with what it offers.
  set(allowed)
  foreach(used ${L_PUBLIC} ${L_PRIVATE})
    get_property(used_offers GLOBAL PROPERTY QX_LAYER_OFFERS_${used})
    if(used_offers)
      foreach(header ${used_offers})
        list(APPEND allowed ${used}/${header})
      endforeach()
    else()
      list(APPEND allowed ${used})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY QX_LAYER_OFFERS_${name} ${L_OFFERS})

  file(GLOB files CONFIGURE_DEPENDS ${dir}/*.h ${dir}/*.cpp ${dir}/*.inc)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/qx_layers/${name}.includes-checked)
  # Lists go to the script with commas, so no shell sees a semicolon.
  string(REPLACE ";" "," layers_arg "${QX_LAYER_NAMES}")
  string(REPLACE ";" "," allowed_arg "${allowed}")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLAYER=${name} -DDIR=${dir} -DLAYERS=${layers_arg} -DALLOWED=${allowed_arg}
            -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/qx_layer_includes.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/qx_layer_includes.cmake
    COMMENT "Checking the includes of the ${name} layer"
    VERBATIM)
  if(sources)
    add_custom_target(${target}_includes DEPENDS ${stamp})
    add_dependencies(${target} ${target}_includes)
  else()
    # Nothing compiles here to wait for the check: it runs with the build all the same.
    add_custom_target(${target}_includes ALL DEPENDS ${stamp})
  endif()
endfunction()
