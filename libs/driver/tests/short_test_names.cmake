# Every CTest test of the build has a name that fits a line of ctest's output:
# GoogleTest's value-parameterised cases put their parameter into the name,
# as raw bytes unless the parameter's type has a PrintTo or an operator<<.
#   cmake -DCTEST=ctest -DBUILD_DIR=DIR -DLIMIT=N -P short_test_names.cmake
execute_process(COMMAND "${CTEST}" --test-dir "${BUILD_DIR}" --show-only=json-v1
                RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest --show-only=json-v1 exited with ${status}:\n${errors}")
endif()
string(JSON count LENGTH "${listing}" tests)
if(count EQUAL 0)
  message(FATAL_ERROR "ctest lists no test in ${BUILD_DIR}")
endif()
set(long "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${listing}" tests ${i} name)
  string(LENGTH "${name}" length)
  if(length GREATER LIMIT)
    string(APPEND long "\n  ${length}: ${name}")
  endif()
endforeach()
if(long)
  message(FATAL_ERROR "test names longer than ${LIMIT} characters (of ${count} tests):${long}")
endif()
message(STATUS "${count} test names, none longer than ${LIMIT} characters")
