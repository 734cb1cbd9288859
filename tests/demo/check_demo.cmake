# Runs the demo host (reduced workload) under Wine through tools/run-demo and
# checks that both reports and the call tree hold the sections and names
# they must (whole C++ names: run-demo captures with names=full), that the
# main thread has a table and a tree, and that the HTML page and the top
# listing came.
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
             "Profile for thread\t" "Max stack depth\t" "Count\tSelfTicks\tSelfTicks/Call\tSelfTime\tSelfPercent\tHierTicks\tHierTime\tHierPercent\tFunction\tModule\t"
             "\tdemo::BuildOctree(int)\tdemo!" "\tdemo::ParseExpression(char const*&)\t" "\tdemo::ParseTerm(char const*&)\t"
             "\tfloat demo::geometry::Mesh<float, 3>::TransformAll<demo::geometry::Rotation>(demo::geometry::Rotation const&)\t"
             "\tdemo::Fl${a_umlaut_1252}che(double)\t" "\tStepSimulation(int, int)\tphysics!"
             "\t(anonymous namespace)::Collide((anonymous namespace)::Body const&, (anonymous namespace)::Body const&)\tphysics!"
             "demo.cpp@"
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
    foreach(what "\tdemo::RunMainThread(int, std::atomic<int> const&)\tdemo!" "\tdemo::MainFrame(int)\tdemo!"
                 "\tdemo::HotLoop(int)\tdemo!" "\tdemo::MainFrame(int) + ")
      expect(main_section "${what}")
    endforeach()
  endif()
endif()

# The call tree, written before the report (tools/run-demo sets tree=on).
if(EXISTS ${WORK}/reports/call-tree.txt)
  file(READ ${WORK}/reports/call-tree.txt tree)
  string(REPLACE "\r" "" tree "${tree}")
  foreach(what "Call tree summary\n" "module\t\tbase" "\nTree for thread\t"
               "\nDepth\tCalls\tSelfTicks\tHierTicks\tFunction\tModule\t\n"
               "\tdemo::Worker(int, int, double*)\tdemo!" "\tdemo::BuildOctree(int)\tdemo!"
               "\tStepSimulation(int, int)\tphysics!" "\tdemo::Fl${a_umlaut_1252}che(double)\t"
               "\n\n\nProfile report generated in ")
    expect(tree "${what}")
  endforeach()
  expect_not(tree "Calls booked to a shorter path")
  if(NOT main_thread STREQUAL "")
    string(FIND "${tree}" "Tree for thread\t${main_thread}\n" at)
    if(at EQUAL -1)
      set(failures "${failures}\n  missing: a tree for the main thread ${main_thread}")
    else()
      string(SUBSTRING "${tree}" ${at} -1 main_tree)
      string(FIND "${main_tree}" "\n\n" end)
      string(SUBSTRING "${main_tree}" 0 ${end} main_tree)
      # Its one path: RunMainThread, MainFrame, then HotLoop and Tonemap.
      set(cells "\t *[0-9]+\t *[0-9]+\t *[0-9]+\t")  # calls, self and inclusive ticks
      foreach(row "\n    1\t    1\t *[0-9]+\t *[0-9]+\tdemo::RunMainThread\\(int, std::atomic<int> const&\\)\tdemo!"
                  "\n    2${cells}demo::MainFrame\\(int\\)\tdemo!" "\n    3${cells}demo::HotLoop\\(int\\)\tdemo!"
                  "\n    3${cells}demo::Tonemap\\(double\\)\tdemo!")
        if(NOT main_tree MATCHES "${row}")
          set(failures "${failures}\n  missing in the main thread's tree: ${row}")
        endif()
      endforeach()
    endif()
  endif()
else()
  set(failures "${failures}\n  missing: reports/call-tree.txt")
endif()
expect(out "DumpCAPTree written, DumpCAPTrace written, DumpCAP written, DumpPoll written")
# The trace (run-demo sets trace=on): JSON, the process and the threads
# named (the demo names its threads), the calls of at least a microsecond.
if(EXISTS ${WORK}/reports/trace.json)
  file(READ ${WORK}/reports/trace.json trace)
  foreach(what "{\"traceEvents\":[" "\"name\":\"process_name\",\"args\":{\"name\":\"demo.exe\"}"
               "\"name\":\"thread_name\",\"args\":{\"name\":\"main\"}"
               "\"name\":\"thread_name\",\"args\":{\"name\":\"worker 1\"}"
               "\"ph\":\"X\"" "\"name\":\"demo::HotLoop(int)\",\"args\":{\"module\":\"demo\",\"file\":"
               "\"name\":\"demo::ShadeFrame(int)\"" "\"displayTimeUnit\":\"ns\"")
    expect(trace "${what}")
  endforeach()
else()
  set(failures "${failures}\n  missing: reports/trace.json")
endif()
expect(out "== the call tree of the main thread")
if(NOT main_thread STREQUAL "")
  # run-demo prints the section of the main thread's tree.
  expect(out "\nTree for thread\t${main_thread}\n")
endif()

foreach(what "Polling summary" "\nstarts\t1\n" "total hits\t" "total addrs\t" "millisecs\t"
             " Hits\tFunction\tModule\t" "\tdemo::HotLoop(int) + ")
  expect(poll "${what}")
endforeach()

# tools/run-demo's page of both reports, the tree and the trace, and its top
# listing.
if(EXISTS ${WORK}/reports/profile.html)
  file(READ ${WORK}/reports/profile.html page)
  foreach(what "<script type=\"application/json\" id=\"profile-data\">" "demo::HotLoop" "demo::Fläche"
               "polling.txt" "call-tree.txt" "trace.json" "\"arcs\":\"exact\"" "function timelineView()"
               "{\"id\":${main_thread},\"name\":\"main\",")
    expect(page "${what}")
  endforeach()
  # From the tree (tools/run-demo gives html --tree): the flame graph's
  # data in milliseconds, with the main thread's nodes.
  set(list "\\[[0-9,]+\\]")
  foreach(what "\"flame\":{\"tick\":[0-9.e-]+,\"unit\":\"ms\",\"threads\":\\[{\"id\":"
               "{\"id\":${main_thread},\"label\":\"Thread ${main_thread}\",\"depth\":${list},\"func\":${list},\"calls\":${list},\"self\":${list},\"hier\":${list}")
    if(NOT page MATCHES "${what}")
      set(failures "${failures}\n  missing in the page: ${what}")
    endif()
  endforeach()
else()
  set(failures "${failures}\n  missing: reports/profile.html")
endif()
foreach(what "== tupo-report top" "Functions of all threads by self time" "demo!demo::HotLoop"
             "Threads without a table:")
  expect(out "${what}")
endforeach()
# Written with FMT_TICKS: top shows times to a hundredth of a millisecond
# (a row's calls, then its self time), and no note on whole milliseconds.
string(REGEX MATCH "\n +[0-9]+ +[0-9]+\\.[0-9][0-9] +[0-9]+\\.[0-9] " fractions "${out}")
if(fractions STREQUAL "")
  set(failures "${failures}\n  missing: times with hundredths in tupo-report top")
endif()
expect_not(out "gives whole milliseconds only")

if(STARTUP)
  # Capture ran from the load on: main found it running, and the report
  # holds the calls made by a static constructor before main.
  expect(out "state at start of main 0x17AD0001")
  expect(cap "\tdemo::RegisterShaders()\t")
else()
  expect(out "state at start of main 0x17AD0000")
  expect_not(cap "demo::RegisterShaders")
endif()

if(failures)
  message(FATAL_ERROR "reports in ${WORK}/reports lack what they must hold:${failures}")
endif()
message("check_demo: passed")
