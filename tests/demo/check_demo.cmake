# Runs the demo host (reduced workload) under Wine and checks that both
# reports hold the sections and names they must.
#   cmake -DDEMO=<demo.exe> -DWINE_RUN=<tools/wine-run> -DWORK=<dir> [-DSTARTUP=ON] -P check_demo.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
if(STARTUP)
  set(ENV{tupo} startup)
else()
  unset(ENV{tupo})
endif()
execute_process(COMMAND ${WINE_RUN} ${DEMO} --quick reports WORKING_DIRECTORY ${WORK}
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
foreach(what "Polling summary" "\nstarts\t1\n" "total hits\t" "total addrs\t" "millisecs\t"
             " Hits\tFunction\tModule\t" "\tdemo::HotLoop + ")
  expect(poll "${what}")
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
