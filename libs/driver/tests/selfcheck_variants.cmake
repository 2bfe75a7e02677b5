# The self-check against broken libraries. Each variant rebuilds the
# self-check from the library's own sources with one routine broken, and a
# test runs it: it must exit with 101 and print MESSAGE, the failing step's
# message. A routine is broken either by a textual edit of the library's file
# (FROM replaced by TO, which must occur exactly once: an edit that no longer
# applies fails the configure step, so the variants cannot drift away from
# the code they break) or by building a broken source kept with the tests in
# place of the file (WITH).

set(QOR_SELFCHECK_DIR "${PROJECT_SOURCE_DIR}/libs/driver/selfcheck")
get_target_property(QOR_DRIVER_DIR qor_driver SOURCE_DIR)
# The library's sources as the component declares them, as absolute paths.
get_target_property(qor_driver_sources qor_driver SOURCES)
list(TRANSFORM qor_driver_sources PREPEND "${QOR_DRIVER_DIR}/" REGEX "^[^/]")
list(FILTER qor_driver_sources INCLUDE REGEX "\\.cpp$")

# qor_add_broken_selfcheck(NAME FILE <path under libs/driver>
#                          {FROM <text> TO <text> | WITH <path under tests>}
#                          MESSAGE <text>)
function(qor_add_broken_selfcheck name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FILE;FROM;TO;WITH;MESSAGE" "")
  if(arg_WITH)
    set(original "${CMAKE_CURRENT_SOURCE_DIR}/${arg_WITH}")
  else()
    set(original "${QOR_DRIVER_DIR}/${arg_FILE}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${original}")
  file(READ "${original}" text)
  if(NOT arg_WITH)
    string(FIND "${text}" "${arg_FROM}" first)
    string(FIND "${text}" "${arg_FROM}" last REVERSE)
    if(first EQUAL -1 OR NOT first EQUAL last)
      message(FATAL_ERROR "broken self-check '${name}': the text to replace must occur exactly once in ${arg_FILE}: ${arg_FROM}")
    endif()
    string(REPLACE "${arg_FROM}" "${arg_TO}" text "${text}")
  endif()

  set(root "${CMAKE_CURRENT_BINARY_DIR}/broken/${name}")
  file(CONFIGURE OUTPUT "${root}/${arg_FILE}" CONTENT "${text}" @ONLY)
  set(sources ${qor_driver_sources})
  list(TRANSFORM sources REPLACE "^${QOR_DRIVER_DIR}/${arg_FILE}$" "${root}/${arg_FILE}")

  set(target qor-driver-selfcheck-broken-${name})
  add_executable(${target} "${QOR_SELFCHECK_DIR}/main.cpp" "${QOR_SELFCHECK_DIR}/checks.cpp" ${sources})
  # A broken header is found first, before the library's own.
  target_include_directories(${target} BEFORE PRIVATE "${root}/include" "${QOR_DRIVER_DIR}/include")
  target_link_libraries(${target} PRIVATE qor::package qor::check qor::diagnostic)

  add_test(NAME selfcheck.broken.${name}
           COMMAND "${CMAKE_COMMAND}" "-DSELFCHECK=$<TARGET_FILE:${target}>" "-DSTATUS=101"
                   "-DMESSAGE=${arg_MESSAGE}" -P "${CMAKE_CURRENT_SOURCE_DIR}/expect_selfcheck.cmake")
endfunction()
