# Cross-compiles for 64-bit Windows with MinGW-w64 GCC, posix thread model
# (the win32 model of GCC 12 has no std::thread or std::mutex). Installed
# with tupo as <prefix>/lib/cmake/tupo/mingw64-posix.cmake, for projects of
# their own: -DCMAKE_TOOLCHAIN_FILE=<that file>.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TUPO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${TUPO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TUPO_MINGW_PREFIX}-g++-posix)
set(CMAKE_ASM_COMPILER ${TUPO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_RC_COMPILER  ${TUPO_MINGW_PREFIX}-windres)
set(CMAKE_OBJCOPY      ${TUPO_MINGW_PREFIX}-objcopy CACHE FILEPATH "")

# Libraries and packages are searched for under the MinGW-w64 root only, so
# that no library of the build machine's own is taken. Under it, and under
# every prefix given with -DCMAKE_PREFIX_PATH=<prefix> (find_package(tupo)
# after `make install PREFIX=<prefix>`), and, for this file as installed
# with tupo, under the prefix it was installed to.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${TUPO_MINGW_PREFIX} ${CMAKE_PREFIX_PATH})
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/tupoConfig.cmake")
  get_filename_component(_tupo_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  list(APPEND CMAKE_FIND_ROOT_PATH "${_tupo_prefix}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest (and custom commands that run built programs) go through Wine: in
# this tree through tools/wine-run (the build's own Wine prefix), installed
# through Wine itself.
get_filename_component(_tupo_tools "${CMAKE_CURRENT_LIST_DIR}/../tools" ABSOLUTE)
if(EXISTS "${_tupo_tools}/wine-run")
  set(CMAKE_CROSSCOMPILING_EMULATOR "${_tupo_tools}/wine-run")
else()
  find_program(TUPO_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  if(TUPO_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${TUPO_WINE}")
  endif()
endif()
