# Runs qor_discover_checks' listing step and checks the CTest script it
# writes: one test per check running `EXE EXTRA_ARGS... --exact NAME` under
# the prefix, the user's properties on each (labels and environment merged), the absolute source line of each
# (from a listing with paths relative to a root, as this project's
# -fmacro-prefix-map gives, and from one with absolute paths, as a consumer
# without it gets), and ignored checks disabled with their reason as a label.
cmake_minimum_required(VERSION 3.25)

# Runs the listing step on EXECUTABLE with the settings qor_discover_checks
# would write; sets `script` to the CTest script, or `failure` to the error.
function(discover executable)
  set(settings "${WORK_DIR}/discovery_settings.cmake")
  set(out "${WORK_DIR}/discovery_checks.cmake")
  file(REMOVE "${out}")
  file(WRITE "${settings}"
       "set(QOR_CHECK_TEST_PREFIX [==[unit.]==])\n"
       "set(QOR_CHECK_EXTRA_ARGS --isolation process --timeout [==[60]==])\n"
       "set(QOR_CHECK_PROPERTIES TIMEOUT 90 LABELS fixture ENVIRONMENT A=1)\n"
       "set(QOR_CHECK_SOURCE_ROOTS [==[${SOURCE_DIR}/libs/driver]==] [==[${SOURCE_DIR}/libs]==] [==[${SOURCE_DIR}]==])\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DQOR_CHECK_EXECUTABLE=${executable}"
                          "-DQOR_CHECK_CTEST_FILE=${out}" "-DQOR_CHECK_SETTINGS=${settings}"
                          -P "${MODULE}"
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  set(failure "")
  set(script "")
  if(status EQUAL 0)
    file(READ "${out}" script)
  else()
    set(failure "${errors}")
  endif()
  set(script "${script}" PARENT_SCOPE)
  set(failure "${failure}" PARENT_SCOPE)
endfunction()

function(expect text)
  string(FIND "${script}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing from the CTest script:\n${text}\nscript:\n${script}")
  endif()
endfunction()

# A stand-in runner whose listing names FILE (as given) for its one check.
function(fake_runner path file)
  file(WRITE "${path}"
       "#!/bin/sh\n"
       "echo '{ \"type\": \"suite\", \"event\": \"discovery\" }'\n"
       "echo '{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"m::-dash\", \"ignore\": true, "
       "\"ignore_message\": \"flaky; see the log\", \"source_path\": \"${file}\", \"start_line\": 7, "
       "\"start_col\": 11, \"end_line\": 7, \"end_col\": 16 }'\n"
       "echo '{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 1, \"benchmarks\": 0, \"total\": 1, \"ignored\": 1 }'\n")
  file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()

# The fixture, whose paths are relative to the project root.
discover("${FIXTURE}")
if(failure)
  message(FATAL_ERROR "the listing step failed:\n${failure}")
endif()
string(REGEX MATCHALL "add_test\\(" tests "${script}")
list(LENGTH tests count)
execute_process(COMMAND "${FIXTURE}" --list -q OUTPUT_VARIABLE listed)
string(REGEX MATCHALL ": test" checks "${listed}")
list(LENGTH checks expected)
if(NOT count EQUAL expected OR count LESS 10)
  message(FATAL_ERROR "expected ${expected} tests, got ${count}:\n${script}")
endif()

file(READ "${SOURCE_DIR}/libs/check/tests/fixture_checks.cpp" source)
string(FIND "${source}" "\nQOR_CHECK(passes)" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the fixture no longer defines basic::passes at the start of a line")
endif()
string(SUBSTRING "${source}" 0 ${at} before)
string(REGEX MATCHALL "\n" newlines "${before}")
list(LENGTH newlines line)
math(EXPR line "${line} + 2")
set(file "${SOURCE_DIR}/libs/check/tests/fixture_checks.cpp")
expect("add_test([==[unit.basic::passes]==] [==[${FIXTURE}]==] [==[--isolation]==] [==[process]==] [==[--timeout]==] [==[60]==] --exact [==[basic::passes]==])\n")
expect("set_tests_properties([==[unit.basic::passes]==] PROPERTIES [==[TIMEOUT]==] [==[90]==] DEF_SOURCE_LINE [==[${file}:${line}]==] LABELS [==[fixture]==] ENVIRONMENT [==[A=1;DEF_SOURCE_LINE=${file}:${line}]==])\n")
expect("set_tests_properties([==[unit.basic::ignored]==] PROPERTIES [==[TIMEOUT]==] [==[90]==] DEF_SOURCE_LINE [==[${file}:")
expect("]==] DISABLED TRUE LABELS [==[fixture;ignored: needs a device]==] ENVIRONMENT [==[A=1;DEF_SOURCE_LINE=${file}:")
string(REGEX MATCHALL "DISABLED TRUE" disabled "${script}")
list(LENGTH disabled disabled_count)
if(NOT disabled_count EQUAL 1)
  message(FATAL_ERROR "expected only basic::ignored disabled:\n${script}")
endif()

# A runner built without the prefix map names its files absolutely; the path
# is kept (tidied), never joined to a root.
fake_runner("${WORK_DIR}/absolute_runner" "${SOURCE_DIR}//libs/check/./tests/fixture_checks.cpp")
discover("${WORK_DIR}/absolute_runner")
if(failure)
  message(FATAL_ERROR "the listing step failed:\n${failure}")
endif()
expect("--exact [==[m::-dash]==])\n")
expect("DEF_SOURCE_LINE [==[${file}:7]==] DISABLED TRUE LABELS [==[fixture;ignored: flaky, see the log]==] ENVIRONMENT [==[A=1;DEF_SOURCE_LINE=${file}:7]==])\n")

# A relative path found under no root is refused, naming the check.
fake_runner("${WORK_DIR}/lost_runner" "src/nowhere.cpp")
discover("${WORK_DIR}/lost_runner")
string(FIND "${failure}" "m::-dash is defined in src/nowhere.cpp, which is in none of" at)
if(at EQUAL -1)
  message(FATAL_ERROR "a path under no root was not refused clearly:\n${failure}${script}")
endif()
