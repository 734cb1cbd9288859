# Run after tupo.dll is linked (cmake -DNM=... -DDLL=... -P): fails the build
# when the DLL holds emulated thread-local storage (a thread_local variable,
# or a piece of the C++ runtime that uses one), which takes a system slot
# per variable and gives none back when the library is freed, or any of the
# posix thread library, whose load callback registers an exception handler.
# platform/win/runtime_support.cpp supplies what the runtime needs instead,
# among it the four mutex functions its reserve for exceptions calls.
execute_process(COMMAND ${NM} ${DLL} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${DLL}")
endif()
string(REGEX MATCHALL "[^\n]*(__emutls_|pthread_)[^\n]*" found "${symbols}")
list(FILTER found EXCLUDE REGEX " T pthread_mutex_(init|destroy|lock|unlock)$")
if(found)
  list(JOIN found "\n  " lines)
  message(FATAL_ERROR "${DLL} links emulated thread-local storage or the posix thread library:\n  ${lines}")
endif()
