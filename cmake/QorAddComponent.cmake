# qor_add_component(NAME [SOURCES src...] [PUBLIC_DEPS target...] [PRIVATE_DEPS target...])
#
# Declares the library component qor::NAME (target qor_NAME, exported as
# qor::NAME) from the calling directory: its sources, its public headers
# (every .hpp under include/, installed as the target's header file set), the
# libraries it uses, C++23, the project's warnings and its installation.
# Without SOURCES the component is header-only (an INTERFACE library).
# A compiled component also gets its export header, qor/NAME/export.hpp (the
# QOR_NAME_EXPORT macro), and a versioned SONAME when built shared.

include_guard(GLOBAL)
include(GenerateExportHeader)

function(qor_add_component name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qor_add_component(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set(target qor_${name})
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/include/*.hpp")

  if(arg_SOURCES)
    add_library(${target} ${arg_SOURCES})
    set(public PUBLIC)
    string(TOUPPER "QOR_${name}" base)
    set(generated "${PROJECT_BINARY_DIR}/include")
    generate_export_header(${target} BASE_NAME "${base}"
                           EXPORT_FILE_NAME "${generated}/qor/${name}/export.hpp")
    target_sources(${target} PUBLIC FILE_SET HEADERS
                   BASE_DIRS "${CMAKE_CURRENT_SOURCE_DIR}/include" "${generated}"
                   FILES ${headers} "${generated}/qor/${name}/export.hpp")
    # An installed shared library finds the others beside it.
    set_target_properties(${target} PROPERTIES
                          VERSION "${PROJECT_VERSION}"
                          SOVERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}"
                          INSTALL_RPATH "$ORIGIN")
  else()
    if(arg_PRIVATE_DEPS)
      message(FATAL_ERROR "qor_add_component(${name}): a header-only component has no PRIVATE_DEPS")
    endif()
    add_library(${target} INTERFACE)
    set(public INTERFACE)
    target_sources(${target} INTERFACE FILE_SET HEADERS
                   BASE_DIRS "${CMAKE_CURRENT_SOURCE_DIR}/include" FILES ${headers})
  endif()
  add_library(qor::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  target_compile_features(${target} ${public} cxx_std_23)
  target_link_libraries(${target} ${public} ${arg_PUBLIC_DEPS})
  if(arg_PRIVATE_DEPS)
    target_link_libraries(${target} PRIVATE ${arg_PRIVATE_DEPS})
  endif()

  # The warnings reach this project's own targets only, never an installed
  # package's users: in the project's build, everything that links a
  # component (tests, executables, benchmarks) is compiled with them too.
  if(PROJECT_IS_TOP_LEVEL)
    target_link_libraries(${target} ${public} "$<BUILD_INTERFACE:qor_warnings>")
  elseif(arg_SOURCES)
    target_link_libraries(${target} PRIVATE "$<BUILD_INTERFACE:qor_warnings>")
  endif()

  install(TARGETS ${target} EXPORT qorTargets FILE_SET HEADERS)
endfunction()

# qor_add_gtest(NAME name SOURCES src... [DEPS target...] [PROPERTIES prop value...])
#
# Declares the GoogleTest executable NAME from SOURCES, linked with DEPS and
# GoogleTest's main, compiled as C++23 with the project's warnings, and
# registers each of its tests with CTest under the test's own name; PROPERTIES
# are set on every test found (gtest_discover_tests). Include directories,
# definitions and dependencies beyond DEPS are the caller's to add to the
# target.
function(qor_add_gtest)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME" "SOURCES;DEPS;PROPERTIES")
  if(NOT arg_NAME)
    message(FATAL_ERROR "qor_add_gtest: NAME is required")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qor_add_gtest(${arg_NAME}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "qor_add_gtest(${arg_NAME}): SOURCES is required")
  endif()

  add_executable(${arg_NAME} ${arg_SOURCES})
  target_compile_features(${arg_NAME} PRIVATE cxx_std_23)
  target_link_libraries(${arg_NAME} PRIVATE ${arg_DEPS} GTest::gtest_main qor_warnings)
  if(arg_PROPERTIES)
    gtest_discover_tests(${arg_NAME} PROPERTIES ${arg_PROPERTIES})
  else()
    gtest_discover_tests(${arg_NAME})
  endif()
endfunction()
