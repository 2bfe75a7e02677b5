# qor_discover_checks(TARGET [EXTRA_ARGS arg...] [PROPERTIES name value...]
#                     [TEST_PREFIX prefix])
#
# Registers each check of the check-runner executable TARGET as a CTest test
# of its own, named PREFIX followed by the check's name and running
# `TARGET EXTRA_ARGS... --exact NAME` (for example EXTRA_ARGS --isolation
# process --timeout 60). The checks are listed after each build
# (`TARGET --list --format json`), so the tests follow the registry without a
# re-configure. Each test gets PROPERTIES, and DEF_SOURCE_LINE: the absolute
# path of the file defining the check and its line (also set in the test's
# ENVIRONMENT, where `ctest --show-only=json-v1` shows it). An ignored
# check's test is DISABLED and carries the label `ignored: REASON`.
#
# The runner reports a check's file as the compiler named it: absolute, or
# relative to a root when the build maps the source prefix away
# (-fmacro-prefix-map). A relative file is looked up in TARGET's source
# directory and each directory above it up to the top of the source tree.

function(qor_discover_checks target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_PREFIX" "EXTRA_ARGS;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qor_discover_checks(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  list(LENGTH arg_PROPERTIES count)
  math(EXPR odd "${count} % 2")
  if(odd)
    message(FATAL_ERROR "qor_discover_checks(${target}): PROPERTIES takes names and values in pairs")
  endif()

  # Where a relative source path may start: the target's directory, then each
  # one above it, up to the top of the source tree.
  get_target_property(dir ${target} SOURCE_DIR)
  set(roots "${dir}")
  while(NOT dir STREQUAL CMAKE_SOURCE_DIR)
    cmake_path(GET dir PARENT_PATH parent)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${parent}" NORMALIZE inside)
    if(parent STREQUAL dir OR NOT inside)
      break()
    endif()
    set(dir "${parent}")
    list(APPEND roots "${dir}")
  endwhile()

  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_checks")
  set(ctest_file "${base}.cmake")
  set(include_file "${base}_include.cmake")
  set(settings_file "${base}_settings.cmake")
  # The settings travel in a file: lists and arbitrary text survive it, as
  # they would not survive a command line.
  set(settings "")
  foreach(variable TEST_PREFIX EXTRA_ARGS PROPERTIES)
    string(APPEND settings "set(QOR_CHECK_${variable}")
    foreach(item IN LISTS arg_${variable})
      string(APPEND settings " [==[${item}]==]")
    endforeach()
    string(APPEND settings ")\n")
  endforeach()
  string(APPEND settings "set(QOR_CHECK_SOURCE_ROOTS")
  foreach(root IN LISTS roots)
    string(APPEND settings " [==[${root}]==]")
  endforeach()
  string(APPEND settings ")\n")
  file(WRITE "${settings_file}" "${settings}")

  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}"
            "-DQOR_CHECK_EXECUTABLE=$<TARGET_FILE:${target}>"
            "-DQOR_CHECK_CTEST_FILE=${ctest_file}"
            "-DQOR_CHECK_SETTINGS=${settings_file}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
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
  include("${QOR_CHECK_SETTINGS}")
  execute_process(COMMAND "${QOR_CHECK_EXECUTABLE}" --list --format json
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status
                  TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "listing the checks of ${QOR_CHECK_EXECUTABLE} failed (${status}):\n${errors}")
  endif()

  function(quoted out)
    set(text "")
    foreach(item IN LISTS ARGN)
      string(APPEND text " [==[${item}]==]")
    endforeach()
    set(${out} "${text}" PARENT_SCOPE)
  endfunction()

  # The user's properties, with LABELS and ENVIRONMENT kept apart: a check
  # adds its own entries to them.
  set(properties "")
  set(labels "")
  set(environment "")
  list(LENGTH QOR_CHECK_PROPERTIES count)
  set(i 0)
  while(i LESS count)
    math(EXPR j "${i} + 1")
    list(GET QOR_CHECK_PROPERTIES ${i} name)
    list(GET QOR_CHECK_PROPERTIES ${j} value)
    if(name STREQUAL "LABELS")
      list(APPEND labels "${value}")
    elseif(name STREQUAL "ENVIRONMENT")
      list(APPEND environment "${value}")
    else()
      string(APPEND properties " [==[${name}]==] [==[${value}]==]")
    endif()
    math(EXPR i "${i} + 2")
  endwhile()
  quoted(extra_args ${QOR_CHECK_EXTRA_ARGS})

  set(script "")
  # One event a line (the runner's JSON lines); read line by line, as an event may hold semicolons,
  # which would split a CMake list.
  while(NOT listing STREQUAL "")
    string(FIND "${listing}" "\n" end)
    if(end EQUAL -1)
      set(event "${listing}")
      set(listing "")
    else()
      string(SUBSTRING "${listing}" 0 ${end} event)
      math(EXPR end "${end} + 1")
      string(SUBSTRING "${listing}" ${end} -1 listing)
    endif()
    # A program may print its own lines around the runner's events.
    if(NOT event MATCHES "^{")
      continue()
    endif()
    string(JSON kind GET "${event}" "event")
    if(NOT kind STREQUAL "discovered")
      continue()
    endif()
    string(JSON name GET "${event}" "name")
    string(JSON ignored GET "${event}" "ignore")
    string(JSON reason ERROR_VARIABLE no_reason GET "${event}" "ignore_message")
    string(JSON path GET "${event}" "source_path")
    string(JSON line GET "${event}" "start_line")

    if(NOT IS_ABSOLUTE "${path}")
      set(found "")
      foreach(root IN LISTS QOR_CHECK_SOURCE_ROOTS)
        if(EXISTS "${root}/${path}")
          set(found "${root}/${path}")
          break()
        endif()
      endforeach()
      if(NOT found)
        message(FATAL_ERROR "the check ${name} is defined in ${path}, which is in none of "
                            "${QOR_CHECK_SOURCE_ROOTS}")
      endif()
      set(path "${found}")
    endif()
    cmake_path(NORMAL_PATH path)

    set(test "${QOR_CHECK_TEST_PREFIX}${name}")
    string(APPEND script
           "add_test([==[${test}]==] [==[${QOR_CHECK_EXECUTABLE}]==]${extra_args} --exact [==[${name}]==])\n"
           "set_tests_properties([==[${test}]==] PROPERTIES${properties} DEF_SOURCE_LINE [==[${path}:${line}]==]")
    set(test_labels ${labels})
    if(ignored)
      if(no_reason OR reason STREQUAL "")
        list(APPEND test_labels "ignored")
      else()
        # (a semicolon would split the label in two)
        string(REPLACE ";" "," reason "${reason}")
        list(APPEND test_labels "ignored: ${reason}")
      endif()
      string(APPEND script " DISABLED TRUE")
    endif()
    if(test_labels)
      string(APPEND script " LABELS [==[${test_labels}]==]")
    endif()
    # CTest's --show-only=json-v1 lists only CTest's own properties: the
    # place is in the environment too, for tools that read that listing.
    set(test_environment ${environment} "DEF_SOURCE_LINE=${path}:${line}")
    string(APPEND script " ENVIRONMENT [==[${test_environment}]==]")
    string(APPEND script ")\n")
  endwhile()
  file(WRITE "${QOR_CHECK_CTEST_FILE}" "${script}")
endif()
