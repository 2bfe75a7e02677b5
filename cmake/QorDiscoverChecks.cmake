# qor_discover_checks(TARGET)
#
# Registers each check of the check-runner executable TARGET as a CTest test
# of its own, named after the check and running `TARGET NAME --exact`. The
# checks are listed after each build (`TARGET --list --format json`), so the
# tests follow the registry without a re-configure. Each test carries
# DEF_SOURCE_LINE (the check's file and line); ignored checks are DISABLED.

set(_QOR_DISCOVER_CHECKS_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(qor_discover_checks target)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_checks")
  set(ctest_file "${base}.cmake")
  set(include_file "${base}_include.cmake")
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}"
            "-DQOR_CHECK_EXECUTABLE=$<TARGET_FILE:${target}>"
            "-DQOR_CHECK_CTEST_FILE=${ctest_file}"
            "-DQOR_CHECK_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
            -P "${_QOR_DISCOVER_CHECKS_SCRIPT}"
    BYPRODUCTS "${ctest_file}"
    VERBATIM)
  file(WRITE "${include_file}"
       "if(EXISTS \"${ctest_file}\")\n"
       "  include(\"${ctest_file}\")\n"
       "else()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Script mode, run after each build: turn the JSON listing into add_test calls.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED QOR_CHECK_EXECUTABLE)
  cmake_minimum_required(VERSION 3.25)
  execute_process(COMMAND "${QOR_CHECK_EXECUTABLE}" --list --format json
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status
                  TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "listing the checks of ${QOR_CHECK_EXECUTABLE} failed (${status}):\n${errors}")
  endif()
  set(script "")
  string(REPLACE "\n" ";" events "${listing}")
  foreach(event IN LISTS events)
    if(event STREQUAL "")
      continue()
    endif()
    string(JSON kind GET "${event}" "event")
    if(NOT kind STREQUAL "discovered")
      continue()
    endif()
    string(JSON name GET "${event}" "name")
    string(JSON disabled GET "${event}" "ignore")
    string(JSON path GET "${event}" "source_path")
    string(JSON line GET "${event}" "start_line")
    string(APPEND script
           "add_test([==[${name}]==] [==[${QOR_CHECK_EXECUTABLE}]==] [==[${name}]==] --exact)\n"
           "set_tests_properties([==[${name}]==] PROPERTIES DEF_SOURCE_LINE [==[${QOR_CHECK_SOURCE_DIR}/${path}:${line}]==]")
    if(disabled)
      string(APPEND script " DISABLED TRUE")
    endif()
    string(APPEND script ")\n")
  endforeach()
  file(WRITE "${QOR_CHECK_CTEST_FILE}" "${script}")
endif()
