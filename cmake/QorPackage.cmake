# The Debian package of the library, made from a release build with
# `cpack -G DEB` in its build directory: one -dev package with the static (or
# shared) libraries, the headers, the CMake package, the pkg-config file and
# qor_discover_checks. It installs to /usr; the build must have been
# configured for the prefix /usr (the release preset is), so that the
# libraries go to Debian's multiarch directory.

set(CPACK_PACKAGE_NAME qor-driver-dev)
set(CPACK_PACKAGE_VENDOR "qor_driver developers")
set(CPACK_PACKAGE_CONTACT "qor_driver developers <qor-driver@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION} (development files)")
set(CPACK_PACKAGE_DESCRIPTION
    "The qor_driver C++23 library (framing, tile exceptions, host-call storage, driver errors), "
    "its package records and its check runner, with their headers, a CMake package "
    "(find_package(qor), with qor_discover_checks for CTest) and a pkg-config file (qor-driver).")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A user compiles the C++23 headers and links the libraries, which were built
# against this compiler's standard library: the package needs that library's
# development files (at least this version) and a C++23 compiler using them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  string(REGEX MATCH "^[0-9]+" gcc_major "${CMAKE_CXX_COMPILER_VERSION}")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6-dev, libstdc++-${gcc_major}-dev (>= ${CMAKE_CXX_COMPILER_VERSION}), g++-${gcc_major} | g++ (>= 4:${gcc_major})")
else()
  message(STATUS "Debian package: set CPACK_DEBIAN_PACKAGE_DEPENDS for ${CMAKE_CXX_COMPILER_ID}'s standard library")
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cmake (>= 3.25), pkgconf | pkg-config")
if(BUILD_SHARED_LIBS)
  # The shared libraries need their own run-time dependencies found.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
