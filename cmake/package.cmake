# Debian packages of the Linux build, made with CPack (scripts/package runs it):
#   libkorval1     the shared library
#   libkorval-dev  the header, libkorval.so, korval.pc and the CMake package
#   korval         the command and its manual page
# Each carries the copyright file and the changelog in /usr/share/doc/PACKAGE/, as Debian expects.
# A plain `cmake --install` puts the licence and the README in share/doc/korval/ instead.

set(KORVAL_PACKAGE_MAINTAINER "the KORVAL developers <korval@example.org>"
    CACHE STRING "Maintainer field and changelog signature of the Debian packages")

set(korval_components runtime development tool)
set(korval_package_names libkorval1 libkorval-dev korval)

if(NOT KORVAL_DEBIAN_LAYOUT)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tool)
else()
  # The copyright file in the machine-readable format: the licence's permission text indented,
  # its blank lines as " .".
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE korval_license)
  string(FIND "${korval_license}" "Permission is hereby granted" korval_permission)
  string(SUBSTRING "${korval_license}" ${korval_permission} -1 korval_license)
  string(STRIP "${korval_license}" korval_license)
  string(REPLACE "\n\n" "\n.\n" korval_license "${korval_license}")
  string(REPLACE "\n" "\n " KORVAL_LICENSE_TEXT " ${korval_license}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${PROJECT_BINARY_DIR}/package/copyright
                 @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.in ${PROJECT_BINARY_DIR}/package/changelog
                 @ONLY)
  set(korval_changelog ${PROJECT_BINARY_DIR}/package/changelog.gz)
  add_custom_command(OUTPUT ${korval_changelog}
    COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" ${PROJECT_BINARY_DIR}/package/changelog
            ${korval_changelog}
    DEPENDS ${PROJECT_BINARY_DIR}/package/changelog
    COMMENT "Compressing the Debian changelog"
    VERBATIM)
  add_custom_target(korval_changelog ALL DEPENDS ${korval_changelog})
  foreach(component package IN ZIP_LISTS korval_components korval_package_names)
    install(FILES ${PROJECT_BINARY_DIR}/package/copyright ${korval_changelog}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korval)
set(CPACK_PACKAGE_VENDOR "the KORVAL developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KORVAL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime development tool)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVAL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE korval)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkorval1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The dynamic loader's cache is renewed through dpkg's trigger, as Debian's own libraries do.
file(WRITE ${PROJECT_BINARY_DIR}/package/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/package/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "network support for a download manager (shared library)
KORVAL is a small C library through which a host program checks that a
server answers on a TCP port or completes a verified TLS handshake, downloads
one file with an HTTP/1.0 GET over plain HTTP or HTTPS (TLS 1.2 or later,
certificates always verified, through OpenSSL) into a folder of its choice,
computes and checks MD5 signatures and their sidecar files, and builds and
verifies MANIFEST.TXT, an INI list of a folder's files.

This package holds the shared library libkorval.so.1.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkorval-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# korval.pc names libssl as a private requirement and the CMake package finds OpenSSL: both need
# OpenSSL's development files.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libkorval1 (= ${PROJECT_VERSION}), libssl-dev (>= 3.0)")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "network support for a download manager (development files)
KORVAL is a small C library through which a host program checks servers,
downloads files over HTTP/1.0 and HTTPS, signs them with MD5 and verifies
folder manifests.

This package holds the header korval.h, libkorval.so, korval.pc for
pkg-config and the CMake package: find_package(korval) gives korval::korval.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME korval)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
# korval loads the library by name at run time, which the computed dependencies cannot see.
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libkorval1 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "check servers, download files and verify folder manifests
korval drives the KORVAL library from the command line: it checks that a
server answers on a TCP port or completes a verified TLS handshake, downloads
one file over HTTP/1.0 or HTTPS (following redirections) with an MD5 sidecar
file, prints and checks MD5 signatures as md5sum does, and builds and
verifies the MANIFEST.TXT of a folder.")

include(CPack)
