# The Debian package of the library, made from a release build with
# `cpack -G DEB` in its build directory: one -dev package with the static (or
# shared) libraries, the headers, the CMake package, the pkg-config file,
# qor_discover_checks, the self-check (/usr/bin/qor-driver-selfcheck), and the
# copyright file and changelog. The self-check comes in the same package, not
# one of its own: it is a small program built from these very libraries, run
# to see them work on the machine they are installed on, and the README's
# commands run it by name once the package is installed. It installs to
# /usr; the build must have been configured for the prefix /usr (the release
# preset is), so that the libraries go to Debian's multiarch directory.

set(CPACK_PACKAGE_NAME qor-driver-dev)
set(CPACK_PACKAGE_VENDOR "qor_driver developers")
set(CPACK_PACKAGE_CONTACT "qor_driver developers <qor-driver@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION} (development files)")
# The control file's extended description, a line each (Debian wants them
# under 80 columns; an empty line makes a paragraph break).
set(CPACK_PACKAGE_DESCRIPTION
    "The qor_driver C++23 library cuts tile images into frames and reads them\n"
    "back, decodes the exceptions a tile reports in its status word, tells\n"
    "whether two transfer slices of a host call share a host page, and reports\n"
    "its errors as one value that can carry those of the package records\n"
    "library, which comes with it.\n"
    "\n"
    "The package holds the libraries of the driver, the package records and\n"
    "the check runner (for checks of one's own), their headers, a CMake\n"
    "package (find_package(qor), with qor_discover_checks to make CTest tests of\n"
    "checks) and a pkg-config file (qor-driver), and the self-check,\n"
    "qor-driver-selfcheck, which runs the driver's built-in checks.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The self-check is stripped, as Debian wants programs; the static libraries
# keep their symbols (CMake strips only programs and shared libraries).
set(CPACK_STRIP_FILES ON)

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

# Its documentation, which Debian requires of every package, under
# /usr/share/doc/qor-driver-dev: the copyright file (machine-readable format)
# and the changelog (Debian's format), compressed as Debian wants it (gzip -9,
# no name or time stamp in the header). The package is native (its version
# has no Debian revision), so the changelog is changelog.gz, not
# changelog.Debian.gz; its latest entry must be the one of this version.
set(qor_debian_dir "${CMAKE_CURRENT_LIST_DIR}/debian")
file(STRINGS "${qor_debian_dir}/changelog" qor_changelog_top LIMIT_COUNT 1)
if(NOT qor_changelog_top MATCHES "^${CPACK_PACKAGE_NAME} \\(([^)]+)\\) "
   OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "cmake/debian/changelog: the latest entry is not one of "
                      "${CPACK_PACKAGE_NAME} ${PROJECT_VERSION}: add the new version's entry on top")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${qor_debian_dir}/changelog")
execute_process(COMMAND gzip -9 --no-name --stdout
                INPUT_FILE "${qor_debian_dir}/changelog"
                OUTPUT_FILE "${PROJECT_BINARY_DIR}/changelog.gz"
                COMMAND_ERROR_IS_FATAL ANY)
install(FILES "${PROJECT_BINARY_DIR}/changelog.gz" "${qor_debian_dir}/copyright"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME}")

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
