# What `cmake --install` puts in place.
#
# Linux: the header, libkorval.so with its SONAME and version, the korval command, a CMake package
# (find_package(korval) gives korval::korval) and korval.pc for pkg-config.
# Windows: one folder holding KORVAL.DLL, its import library KORVAL.lib, the .def file, the header,
# korval.exe (which loads KORVAL.DLL from its own folder), the README and the licence.
#
# Linux components, one Debian package each (cmake/package.cmake): runtime (the library),
# development (header, libkorval.so, korval.pc, the CMake package) and tool (korval and its
# manual page).

if(WIN32)
  set_target_properties(korval PROPERTIES IMPORT_PREFIX "" IMPORT_SUFFIX ".lib")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # Hosts compiled against korval.h call the decorated __stdcall names; this import library
    # binds them to the DLL's undecorated exports.
    string(REGEX REPLACE "gcc(-posix)?$" "dlltool" korval_dlltool "${CMAKE_C_COMPILER}")
    set(korval_stdcall_implib ${PROJECT_BINARY_DIR}/implib/KORVAL.lib)
    add_custom_command(OUTPUT ${korval_stdcall_implib}
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DDLLTOOL=${korval_dlltool}
              -DDEF=${PROJECT_SOURCE_DIR}/src/korval.def
              "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:korval_objects>,|>"
              -DOUT=${korval_stdcall_implib} -DWORK=${PROJECT_BINARY_DIR}/implib
              -P ${PROJECT_SOURCE_DIR}/cmake/stdcall_implib.cmake
      DEPENDS korval_objects ${PROJECT_SOURCE_DIR}/src/korval.def
              ${PROJECT_SOURCE_DIR}/cmake/stdcall_implib.cmake
      COMMENT "Import library of KORVAL.DLL for __stdcall callers"
      VERBATIM)
    add_custom_target(korval_import_library ALL DEPENDS ${korval_stdcall_implib})
    install(TARGETS korval RUNTIME DESTINATION .)
    install(FILES ${korval_stdcall_implib} DESTINATION .)
  else()
    install(TARGETS korval RUNTIME DESTINATION . ARCHIVE DESTINATION .)
  endif()
  install(TARGETS korval_cli RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/include/korval.h ${PROJECT_SOURCE_DIR}/src/korval.def
          ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
  return()
endif()

option(KORVAL_DEBIAN_LAYOUT "Install as the Debian packages hold it (scripts/package sets it)" OFF)

include(CMakePackageConfigHelpers)

set(korval_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/korval)

target_include_directories(korval INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS korval EXPORT korvalTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(TARGETS korval_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/include/korval.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development)

# The manual page, compressed as man-db and Debian expect it (gzip -n: no name or time stamp, so
# the same page gives the same file).
set(korval_manual ${PROJECT_BINARY_DIR}/korval.1.gz)
add_custom_command(OUTPUT ${korval_manual}
  COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/tools/korval/korval.1
          ${korval_manual}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/korval/korval.1
  COMMENT "Compressing the manual page korval.1"
  VERBATIM)
add_custom_target(korval_manual ALL DEPENDS ${korval_manual})
install(FILES ${korval_manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)

install(EXPORT korvalTargets NAMESPACE korval:: DESTINATION ${korval_cmake_dir}
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/korvalConfig.cmake.in
  ${PROJECT_BINARY_DIR}/korvalConfig.cmake INSTALL_DESTINATION ${korval_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/korvalConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/korvalConfig.cmake ${PROJECT_BINARY_DIR}/korvalConfigVersion.cmake
        DESTINATION ${korval_cmake_dir} COMPONENT development)

# The .pc file finds its prefix from where it lies, so an installed tree can be moved (or staged);
# the Debian package names /usr, so that pkg-config leaves out the system's own folders.
if(KORVAL_DEBIAN_LAYOUT)
  set(korval_pc_prefix ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH korval_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" korval_pc_to_prefix "${korval_pc_to_prefix}")
  set(korval_pc_prefix "\${pcfiledir}/${korval_pc_to_prefix}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/korval.pc.in ${PROJECT_BINARY_DIR}/korval.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/korval.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)
