# A project of one's own built and run exactly as the README's "With CMake"
# says: tupo installed from the build tree to a prefix, the README's
# CMakeLists.txt around a program that never calls tupo, the README's
# commands run as they stand (the prefix in place of $HOME/tupo), the last
# of them tupo-run, whose reports and page must name the program's
# functions. Then the same project without its -static line: tupo-run must
# refuse it and name the runtime DLLs it lacks.
#   cmake -DBUILD_TREE=... -DSOURCE_TREE=... -DWORK=... -P check_consumer.cmake
cmake_policy(SET CMP0007 NEW)  # empty list elements count
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

# The text of the README's fenced block that follows `marker`, of `kind`.
function(readme_block readme marker kind result)
  string(FIND "${readme}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the README has no \"${marker}\"")
  endif()
  string(SUBSTRING "${readme}" ${at} -1 rest)
  string(FIND "${rest}" "```${kind}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "no ${kind} block after \"${marker}\" in the README")
  endif()
  string(LENGTH "```${kind}\n" fence)
  math(EXPR start "${start} + ${fence}")
  string(SUBSTRING "${rest}" ${start} -1 rest)
  string(FIND "${rest}" "```" end)
  string(SUBSTRING "${rest}" 0 ${end} block)
  set(${result} "${block}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_TREE} --prefix ${prefix})

file(READ ${SOURCE_TREE}/README.md readme)
readme_block("${readme}" "### With CMake" cmake lists)
readme_block("${readme}" "Configure with the installed toolchain file" sh commands)
string(REPLACE "$HOME/tupo" "${prefix}" commands "${commands}")

# The README's project, and its commands one by one.
set(project ${WORK}/myapp)
file(MAKE_DIRECTORY ${project})
file(WRITE ${project}/CMakeLists.txt "${lists}")
configure_file(${SOURCE_TREE}/tests/package/consumer/main.cpp ${project}/main.cpp COPYONLY)
string(REPLACE "\n" ";" lines "${commands}")
set(out "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  message("$ ${line}")
  execute_process(COMMAND sh -c "${line}" WORKING_DIRECTORY ${project}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${line}\n${out}\n${err}")
  endif()
endforeach()
# The last command is the run: tupo-run's top listing and its page.
message("${out}")
foreach(what "consumer: done" "call-attributed report" "myapp!Outer" "myapp!Inner" "profile.html")
  string(FIND "${out}" "${what}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "tupo-run's output lacks \"${what}\"")
  endif()
endforeach()
foreach(file call-attributed.txt profile.html)
  if(NOT EXISTS ${project}/tupo-reports/${file})
    message(FATAL_ERROR "no tupo-reports/${file}")
  endif()
endforeach()
file(READ ${project}/tupo-reports/call-attributed.txt report)
foreach(what "\tOuter\tmyapp!" "\tInner\tmyapp!" "main.cpp@" "SelfTicks")
  string(FIND "${report}" "${what}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the report lacks \"${what}\":\n${report}")
  endif()
endforeach()

# Without -static the program needs MinGW-w64's runtime DLLs, and tupo-run
# says so instead of letting Wine end it without a word.
set(shared ${WORK}/myapp-shared)
file(MAKE_DIRECTORY ${shared})
string(REGEX REPLACE "[^\n]*-static[^\n]*\n" "" lists_shared "${lists}")
string(REGEX REPLACE "# [^\n]*\n(\n|$)" "\\1" lists_shared "${lists_shared}")
file(WRITE ${shared}/CMakeLists.txt "${lists_shared}")
configure_file(${SOURCE_TREE}/tests/package/consumer/main.cpp ${shared}/main.cpp COPYONLY)
list(GET lines 0 configure)
list(GET lines 1 build)
foreach(line "${configure}" "${build}")
  execute_process(COMMAND sh -c "${line}" WORKING_DIRECTORY ${shared} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${line}\n${out}\n${err}")
  endif()
endforeach()
execute_process(COMMAND ${prefix}/bin/tupo-run build/myapp.exe WORKING_DIRECTORY ${shared}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${err}")
if(NOT status EQUAL 2)
  message(FATAL_ERROR "tupo-run ran a program that cannot start (${status}):\n${out}\n${err}")
endif()
foreach(what "myapp.exe cannot start" "libstdc++-6.dll" "libgcc_s_seh-1.dll" "-static")
  string(FIND "${err}" "${what}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "tupo-run's message lacks \"${what}\":\n${err}")
  endif()
endforeach()
message("check_consumer: passed")
