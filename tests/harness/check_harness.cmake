# Runs one case of harness_probe as ctest runs every test (through
# tools/run-test, with its GoogleTest summary required) and checks that the
# run passes only for the case that passes. The program must have reached
# its case first, so that a run that fails for another reason does not count.
# A crash must also show in the program's own exit status, without the
# summary check.
#   cmake -DRUN_TEST=... -DSUMMARY=... -DEMULATOR=... -DPROGRAM=... -DCASE=<case> -P check_harness.cmake
set(run ${EMULATOR} ${PROGRAM} --gtest_filter=Harness.${CASE})
execute_process(COMMAND ${RUN_TEST} ${SUMMARY} ${run}
                RESULT_VARIABLE as_test OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
string(FIND "${out}" "harness_probe: ${CASE} reached" at)
if(at EQUAL -1)
  message(FATAL_ERROR "harness_probe never reached ${CASE}")
endif()
if(CASE STREQUAL "Passes")
  if(NOT as_test EQUAL 0)
    message(FATAL_ERROR "a passing program failed as a test (${as_test})")
  endif()
elseif(as_test EQUAL 0)
  message(FATAL_ERROR "Harness.${CASE} passed as a test")
endif()

if(CASE MATCHES "^Crashes")
  execute_process(COMMAND ${run}
                  RESULT_VARIABLE alone OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(alone EQUAL 0)
    message(FATAL_ERROR "Harness.${CASE} crashed and ended with status 0:\n${out}")
  endif()
  message("alone it ended with status ${alone}")
endif()
message("check_harness: passed")
