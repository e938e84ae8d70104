# Install rules and packages of the shipped library: what a host needs to build against it.
#
#   Linux:   lib/libquarlix_serialcm2.so.<version> with the SONAME libquarlix_serialcm2.so.<major>,
#            the development link libquarlix_serialcm2.so, include/quarlix_serialcm2.h, a
#            pkg-config file and a CMake package (target quarlix_serialcm2::quarlix_serialcm2).
#   Windows: bin/quarlix_serialcm2.dll, lib/libquarlix_serialcm2.dll.a (mingw),
#            lib/quarlix_serialcm2.lib (MSVC-style, where llvm-dlltool is found),
#            lib/quarlix_serialcm2.def, the header, the same pkg-config file and CMake package.
#
# Components: "runtime" (what a program needs to run) and "dev" (what it needs to be built).
# CPack makes a Debian package of each natively and one zip for Windows.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QX_PACKAGE_NAME quarlix_serialcm2)
set(QX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${QX_PACKAGE_NAME})

if(NOT WIN32)
  # libquarlix_serialcm2.so.4.05, libquarlix_serialcm2.so.4 (the SONAME) and the dev link.
  set_target_properties(quarlix_serialcm2 PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
else()
  # The import library the linker writes binds the undecorated names as cdecl symbols, so a host
  # that declares the exports __stdcall (as the header does) would only link through the
  # linker's fuzzy stdcall fix-up. Replace it with one made from the .def's decorated names:
  # symbol name@bytes, imported by the undecorated name.
  find_program(QX_MINGW_DLLTOOL NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-dlltool i686-w64-mingw32-dlltool REQUIRED)
  find_program(QX_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
  set(QX_IMPORT_DEF ${CMAKE_BINARY_DIR}/quarlix_serialcm2.import.def)
  file(STRINGS ${PROJECT_SOURCE_DIR}/host/quarlix_serialcm2.def qx_def_lines REGEX "^  [A-Za-z_]+ = ")
  set(qx_import_def "LIBRARY quarlix_serialcm2.dll\nEXPORTS\n")
  foreach(line ${qx_def_lines})
    string(REGEX REPLACE "^  [A-Za-z_]+ = ([A-Za-z_]+@[0-9]+) (@[0-9]+).*$" "  \\1 \\2" entry "${line}")
    string(APPEND qx_import_def "${entry}\n")
  endforeach()
  file(GENERATE OUTPUT ${QX_IMPORT_DEF} CONTENT "${qx_import_def}")
  add_custom_command(TARGET quarlix_serialcm2 POST_BUILD
    COMMAND ${QX_MINGW_DLLTOOL} -k -d ${QX_IMPORT_DEF} -D quarlix_serialcm2.dll -l $<TARGET_LINKER_FILE:quarlix_serialcm2>
    VERBATIM)
  if(QX_LLVM_DLLTOOL)
    set(QX_MSVC_IMPORT_LIB ${CMAKE_BINARY_DIR}/quarlix_serialcm2.lib)
    add_custom_command(TARGET quarlix_serialcm2 POST_BUILD
      COMMAND ${QX_LLVM_DLLTOOL} -m i386 -k -d ${QX_IMPORT_DEF} -D quarlix_serialcm2.dll -l ${QX_MSVC_IMPORT_LIB}
      VERBATIM)
  else()
    message(STATUS "llvm-dlltool not found: no MSVC-style import library")
  endif()
endif()

install(TARGETS quarlix_serialcm2 EXPORT quarlix_serialcm2Targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quarlix_serialcm2.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/host/quarlix_serialcm2.def DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  if(QX_MSVC_IMPORT_LIB)
    install(FILES ${QX_MSVC_IMPORT_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/README-windows.txt DESTINATION . RENAME README.txt COMPONENT dev)
endif()

# CMake package: find_package(quarlix_serialcm2) gives quarlix_serialcm2::quarlix_serialcm2.
install(EXPORT quarlix_serialcm2Targets NAMESPACE quarlix_serialcm2::
  DESTINATION ${QX_CMAKE_PACKAGE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quarlix_serialcm2Config.cmake.in
  ${CMAKE_BINARY_DIR}/quarlix_serialcm2Config.cmake INSTALL_DESTINATION ${QX_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/quarlix_serialcm2ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/quarlix_serialcm2Config.cmake
  ${CMAKE_BINARY_DIR}/quarlix_serialcm2ConfigVersion.cmake
  DESTINATION ${QX_CMAKE_PACKAGE_DIR} COMPONENT dev)

# pkg-config: the prefix is found from the file's own place, so a staged or unpacked tree works.
file(RELATIVE_PATH QX_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QX_PC_TO_PREFIX "${QX_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quarlix_serialcm2.pc.in ${CMAKE_BINARY_DIR}/quarlix_serialcm2.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/quarlix_serialcm2.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# ---- packages
set(CPACK_PACKAGE_NAME quarlix_serialcm2)
set(CPACK_PACKAGE_VENDOR "quarlix")
set(CPACK_PACKAGE_CONTACT "quarlix_serialcm2 maintainers <serialcm2@quarlix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Serial (COM) port library with a flat procedural interface")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_COMPONENTS_ALL runtime dev)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  # Debian's way: the shared library in libquarlix-serialcm2-<major>, everything to build
  # against it in libquarlix-serialcm2-dev.
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(QX_DEB_RUNTIME libquarlix-serialcm2-${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QX_DEB_RUNTIME})
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquarlix-serialcm2-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${QX_DEB_RUNTIME} (= ${PROJECT_VERSION})")
  find_program(QX_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(QX_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 11)")
  endif()
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Serial (COM) port library: shared library")
  set(CPACK_COMPONENT_DEV_DESCRIPTION "Serial (COM) port library: header, pkg-config file, CMake package")
endif()
include(CPack)
