# Runs SELFCHECK with its default arguments and fails unless it exits with
# STATUS and its report contains MESSAGE.
execute_process(COMMAND "${SELFCHECK}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
                TIMEOUT 60)
string(FIND "${out}" "${MESSAGE}" at)
if(NOT status STREQUAL "${STATUS}" OR at EQUAL -1)
  message(FATAL_ERROR "expected exit status ${STATUS} and a report containing:\n${MESSAGE}\n"
                      "got exit status ${status}, standard output:\n${out}\nstandard error:\n${err}")
endif()
