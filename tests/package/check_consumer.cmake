# Installs tupo from the build tree, builds the consumer project against the
# installed package, and runs it under Wine.
#   cmake -DBUILD_TREE=... -DSOURCE_TREE=... -DWORK=... -P check_consumer.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  message("${out}")
endfunction()

file(REMOVE_RECURSE ${WORK})
run(${CMAKE_COMMAND} --install ${BUILD_TREE} --prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} -S ${SOURCE_TREE}/tests/package/consumer -B ${WORK}/build
    -DCMAKE_TOOLCHAIN_FILE=${SOURCE_TREE}/cmake/mingw64-posix.cmake
    -DCMAKE_FIND_ROOT_PATH=${WORK}/prefix -DCMAKE_BUILD_TYPE=RelWithDebInfo
    "-DCMAKE_EXE_LINKER_FLAGS=-static")
run(${CMAKE_COMMAND} --build ${WORK}/build)
file(GLOB dlls ${WORK}/prefix/bin/*.dll)
file(COPY ${dlls} DESTINATION ${WORK}/build)
execute_process(COMMAND ${SOURCE_TREE}/tools/wine-run consumer.exe WORKING_DIRECTORY ${WORK}/build
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "consumer failed (${status}):\n${out}\n${err}")
endif()
message("check_consumer: passed")
