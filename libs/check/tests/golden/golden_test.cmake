# Runs the fixture's checks of SELECTION (arguments as a shell would split
# them; basic:: by default) on one
# thread in one report format and
# compares the report, with what varies from run to run masked, with the
# file GOLDEN. With the environment variable QOR_UPDATE_GOLDEN=1 it writes
# GOLDEN instead:
#   QOR_UPDATE_GOLDEN=1 ctest --preset dev -R check.golden
#
# Masked: times ("finished in T", "<T>", "exec_time": T, time="T"), what
# the C++ runtime prints on std::terminate, the
# JUnit time stamp and host name, and the line and column of places in the
# fixture's source (other tests pin those), so that editing the fixture
# does not move every golden file. One thread keeps the order fixed.
foreach(variable IN ITEMS FIXTURE FORMAT GOLDEN WORK_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "golden_test.cmake needs -D${variable}=...")
  endif()
endforeach()

if(NOT DEFINED SELECTION)
  set(SELECTION basic::)
endif()
separate_arguments(SELECTION UNIX_COMMAND "${SELECTION}")
execute_process(
  COMMAND "${FIXTURE}" ${SELECTION} --test-threads 1 --report-time --color never --format ${FORMAT}
  OUTPUT_VARIABLE report
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 60)
if(NOT status EQUAL 101)
  message(FATAL_ERROR "the fixture exited with ${status}, not 101; standard error:\n${errors}")
endif()
if(NOT errors STREQUAL "")
  message(FATAL_ERROR "the fixture wrote to standard error:\n${errors}")
endif()

string(REGEX REPLACE "finished in [0-9]+\\.[0-9][0-9]s" "finished in T" report "${report}")
string(REGEX REPLACE "<[0-9]+\\.[0-9][0-9][0-9]s>" "<T>" report "${report}")
string(REGEX REPLACE "\"exec_time\": [0-9]+(\\.[0-9]+)?" "\"exec_time\": T" report "${report}")
string(REGEX REPLACE " time=\"[0-9]+\\.[0-9]+\"" " time=\"T\"" report "${report}")
string(REGEX REPLACE " timestamp=\"[^\"]*\"" " timestamp=\"T\"" report "${report}")
string(REGEX REPLACE " hostname=\"[^\"]*\"" " hostname=\"H\"" report "${report}")
string(REGEX REPLACE "(fixture_checks\\.cpp):[0-9]+:[0-9]+" "\\1:L:C" report "${report}")
# What the C++ runtime prints when std::terminate ends a process is its own.
string(REGEX REPLACE "(terminate called|libc\\+\\+abi: terminating)[^\n&]*"
       "TERMINATE-MESSAGE" report "${report}")

if("$ENV{QOR_UPDATE_GOLDEN}" STREQUAL "1")
  file(WRITE "${GOLDEN}" "${report}")
  message(STATUS "wrote ${GOLDEN}")
  return()
endif()

if(NOT EXISTS "${GOLDEN}")
  message(FATAL_ERROR "${GOLDEN} is missing; write it with QOR_UPDATE_GOLDEN=1 ctest -R check.golden")
endif()
file(READ "${GOLDEN}" expected)
if(report STREQUAL expected)
  return()
endif()
get_filename_component(name "${GOLDEN}" NAME)
set(actual "${WORK_DIR}/${name}.actual")
file(WRITE "${actual}" "${report}")
find_program(DIFF diff)
if(DIFF)
  execute_process(COMMAND "${DIFF}" -u "${GOLDEN}" "${actual}" OUTPUT_VARIABLE shown)
  message(NOTICE "${shown}")
endif()
message(FATAL_ERROR "the ${FORMAT} report differs from ${GOLDEN} (this run's is in ${actual}); "
                    "if the change is meant, rewrite it with "
                    "QOR_UPDATE_GOLDEN=1 ctest --preset dev -R check.golden")
