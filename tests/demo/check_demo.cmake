# Runs the demo host (reduced workload) under Wine through tools/run-demo and
# checks that both reports hold the sections and names they must, that the
# main thread has a table, and that the HTML page and the top listing came.
#   cmake -DDEMO=<demo.exe> -DRUN_DEMO=<tools/run-demo> -DWORK=<dir> [-DSTARTUP=ON] -P check_demo.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
if(STARTUP)
  set(ENV{tupo} startup)
else()
  unset(ENV{tupo})
endif()
get_filename_component(bin ${DEMO} DIRECTORY)
execute_process(COMMAND ${RUN_DEMO} ${bin} reports --quick WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "demo failed (${status}):\n${err}")
endif()

set(failures "")
function(expect text what)
  string(FIND "${${text}}" "${what}" at)
  if(at EQUAL -1)
    set(failures "${failures}\n  missing: ${what}" PARENT_SCOPE)
  endif()
endfunction()
function(expect_not text what)
  string(FIND "${${text}}" "${what}" at)
  if(NOT at EQUAL -1)
    set(failures "${failures}\n  unexpected: ${what}" PARENT_SCOPE)
  endif()
endfunction()

file(READ ${WORK}/reports/call-attributed.txt cap)
file(READ ${WORK}/reports/polling.txt poll)
string(REPLACE "\r" "" cap "${cap}")
string(REPLACE "\r" "" poll "${poll}")

# The demo writes its reports with the default text policy, code page 1252,
# where the name Fläche has the byte E4; its UTF-8 bytes (what the DWARF
# holds) must not come through as they are.
string(ASCII 228 a_umlaut_1252)
expect_not(cap "demo::Fläche")

foreach(what "Call-attributed profiling summary" "Total calls      " "module\t\tbase"
             "Profile for thread\t" "Max stack depth\t" "Count\tSelfTime\tSelfPercent\tHierTime\tHierPercent\tFunction\tModule\t"
             "\tdemo::BuildOctree\tdemo!" "\tdemo::ParseExpression\t" "\tdemo::ParseTerm\t"
             "\tdemo::geometry::Mesh<float, 3>::TransformAll<demo::geometry::Rotation>\t"
             "\tdemo::Fl${a_umlaut_1252}che\t" "\tStepSimulation\tphysics!" "\tCollide\tphysics!" "demo.cpp@"
             "Profile report generated in ")
  expect(cap "${what}")
endforeach()
# The main thread's work nests, so its hot loop has a row in its own table.
string(REGEX MATCH "main thread ([0-9]+)" found "${out}")
set(main_thread "${CMAKE_MATCH_1}")
if(main_thread STREQUAL "")
  set(failures "${failures}\n  missing: the demo's line with its main thread id")
else()
  string(FIND "${cap}" "Profile for thread\t${main_thread}\n" at)
  if(at EQUAL -1)
    set(failures "${failures}\n  missing: a table for the main thread ${main_thread}")
  else()
    string(SUBSTRING "${cap}" ${at} -1 main_section)
    string(FIND "${main_section}" "\n\n" end)
    string(SUBSTRING "${main_section}" 0 ${end} main_section)
    foreach(what "\tdemo::RunMainThread\tdemo!" "\tdemo::MainFrame\tdemo!" "\tdemo::HotLoop\tdemo!"
                 "\tdemo::MainFrame + ")
      expect(main_section "${what}")
    endforeach()
  endif()
endif()

foreach(what "Polling summary" "\nstarts\t1\n" "total hits\t" "total addrs\t" "millisecs\t"
             " Hits\tFunction\tModule\t" "\tdemo::HotLoop + ")
  expect(poll "${what}")
endforeach()

# tools/run-demo's page of both reports and its top listing.
if(EXISTS ${WORK}/reports/profile.html)
  file(READ ${WORK}/reports/profile.html page)
  foreach(what "<script type=\"application/json\" id=\"profile-data\">" "demo::HotLoop" "demo::Fläche"
               "polling.txt")
    expect(page "${what}")
  endforeach()
else()
  set(failures "${failures}\n  missing: reports/profile.html")
endif()
foreach(what "== tupo-report top" "Functions of all threads by self time" "demo!demo::HotLoop"
             "Threads without a table:")
  expect(out "${what}")
endforeach()

if(STARTUP)
  # Capture ran from the load on: main found it running, and the report
  # holds the calls made by a static constructor before main.
  expect(out "state at start of main 0x17AD0001")
  expect(cap "\tdemo::RegisterShaders\t")
else()
  expect(out "state at start of main 0x17AD0000")
  expect_not(cap "demo::RegisterShaders")
endif()

if(failures)
  message(FATAL_ERROR "reports in ${WORK}/reports lack what they must hold:${failures}")
endif()
message("check_demo: passed")
