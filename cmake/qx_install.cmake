# Install rules and packages of the shipped library: what a host needs to build against it.
#
#   Linux:   lib/<multiarch>/libquarlix_serialcm2.so.<version> with the SONAME
#            libquarlix_serialcm2.so.<major>, the development link libquarlix_serialcm2.so,
#            include/quarlix_serialcm2.h, a pkg-config file and a CMake package (target
#            quarlix_serialcm2::quarlix_serialcm2).
#   Windows: bin/quarlix_serialcm2.dll, lib/libquarlix_serialcm2.dll.a (mingw),
#            lib/quarlix_serialcm2.lib (MSVC-style, where llvm-dlltool is found),
#            lib/quarlix_serialcm2.def, the header, the same pkg-config file and CMake package.
#
# Components: "runtime" (what a program needs to run), "dev" (what it needs to be built),
# "python" (the Python module) and "qxterm" (the terminal tool and its manual page). CPack
# makes a Debian package of each natively and one zip for Windows.

# Debian's multiarch library folder (lib/x86_64-linux-gnu), for every prefix: the dynamic
# linker and pkg-config look there under /usr and /usr/local alike, and a package of another
# architecture can then be installed beside this one. GNUInstallDirs picks it only for /usr.
if(NOT WIN32 AND CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CMAKE_INSTALL_LIBDIR
   AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QX_PACKAGE_NAME quarlix_serialcm2)
set(QX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${QX_PACKAGE_NAME})

if(NOT WIN32)
  # libquarlix_serialcm2.so.4.0.5, libquarlix_serialcm2.so.4 (the SONAME) and the dev link.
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
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CHECKSUM SHA256)
if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Serial (COM) port library with a flat procedural interface")
  set(CPACK_COMPONENTS_ALL runtime dev)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  # The first line of each description is the package's synopsis.
  # Debian's way: the shared library alone in libquarlix-serialcm2-<major> (so that the
  # package of a later major version installs beside it), everything to build against it in
  # libquarlix-serialcm2-dev, the Python module in python3-quarlix-serialcm2, the terminal
  # tool in qxterm. Binaries are stripped and there is no debug symbol package.
  set(CPACK_COMPONENTS_ALL runtime dev python qxterm)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_PACKAGE_SOURCE quarlix-serialcm2)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(QX_DEB_RUNTIME libquarlix-serialcm2-${PROJECT_VERSION_MAJOR})
  set(qx_deb_at_least "${QX_DEB_RUNTIME} (>= ${PROJECT_VERSION})")

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QX_DEB_RUNTIME})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION "serial (COM) port library - shared library\n"
    "A flat procedural interface to one serial port: line settings, bytes,\n"
    "strings and blocks with time-outs, modem lines, breaks, and a trace of the\n"
    "traffic.")
  # The library's dependencies, shlibs and symbols files come from the built library when the
  # packages are made (cmake/qx_cpack_deb.cmake). CPack's own dependency scan is not used for
  # this package: it would add maintainer scripts that call ldconfig, where the trigger
  # below does the same job.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 11)")
  set(QX_DEB_DIR ${CMAKE_BINARY_DIR}/debian)
  file(MAKE_DIRECTORY ${QX_DEB_DIR}/control)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/triggers ${QX_DEB_DIR}/control/triggers COPYONLY)
  file(WRITE ${QX_DEB_DIR}/control/shlibs
    "libquarlix_serialcm2 ${PROJECT_VERSION_MAJOR} ${qx_deb_at_least}\n")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${QX_DEB_DIR}/control/shlibs ${QX_DEB_DIR}/control/symbols ${QX_DEB_DIR}/control/triggers)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  file(GENERATE OUTPUT ${QX_DEB_DIR}/library.cmake
    CONTENT "set(QX_LIBRARY \"$<TARGET_FILE:quarlix_serialcm2>\")\n")
  set(CPACK_QX_DEB_DIR ${QX_DEB_DIR})
  set(CPACK_QX_NM ${CMAKE_NM})
  set(CPACK_QX_RUNTIME_PACKAGE ${QX_DEB_RUNTIME})
  set(CPACK_QX_DEV_PACKAGE libquarlix-serialcm2-dev)
  set(CPACK_QX_SONAME libquarlix_serialcm2.so.${PROJECT_VERSION_MAJOR})
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/qx_cpack_deb.cmake)

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquarlix-serialcm2-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${QX_DEB_RUNTIME} (= ${PROJECT_VERSION})")
  string(CONCAT CPACK_COMPONENT_DEV_DESCRIPTION "serial (COM) port library - development files\n"
    "The header, the development link, the pkg-config file and the CMake package\n"
    "of the quarlix_serialcm2 serial port library.")

  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-quarlix-serialcm2)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, ${qx_deb_at_least}")
  string(CONCAT CPACK_COMPONENT_PYTHON_DESCRIPTION "serial (COM) port library - Python 3 module\n"
    "The quarlix_serialcm2 module: the serial port library for Python 3,\n"
    "through ctypes.")

  set(CPACK_DEBIAN_QXTERM_PACKAGE_NAME qxterm)
  set(CPACK_DEBIAN_QXTERM_PACKAGE_SECTION comm)
  # Its C and C++ run-time dependencies from the binary; the library's package by name (the
  # library is not installed where the scan looks).
  set(CPACK_DEBIAN_QXTERM_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
  set(CPACK_DEBIAN_QXTERM_PACKAGE_DEPENDS ${qx_deb_at_least})
  string(CONCAT CPACK_COMPONENT_QXTERM_DESCRIPTION "terminal and file transfer tool for serial (COM) ports\n"
    "qxterm opens a port through the quarlix_serialcm2 library: an interactive\n"
    "terminal, file send and receive, and a listing of the port map.")

  # Each package's copyright file and changelog, in packages only (not in `cmake --install`).
  # A native package's changelog is changelog.gz, compressed without a time stamp.
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog qx_changelog_top LIMIT_COUNT 1)
  if(NOT qx_changelog_top MATCHES "^quarlix-serialcm2 \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "cmake/debian/changelog: the top entry is not version ${PROJECT_VERSION}: ${qx_changelog_top}")
  endif()
  execute_process(COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
    OUTPUT_FILE ${QX_DEB_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)
  foreach(component RUNTIME DEV PYTHON QXTERM)
    string(TOLOWER ${component} c)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${QX_DEB_DIR}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${component}_PACKAGE_NAME}
      COMPONENT ${c} EXCLUDE_FROM_ALL)
  endforeach()
endif()
include(CPack)
