# Cross-compiles for 64-bit Windows with MinGW-w64 GCC, posix thread model
# (the win32 model of GCC 12 has no std::thread or std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TUPO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${TUPO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TUPO_MINGW_PREFIX}-g++-posix)
set(CMAKE_ASM_COMPILER ${TUPO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_RC_COMPILER  ${TUPO_MINGW_PREFIX}-windres)
set(CMAKE_OBJCOPY      ${TUPO_MINGW_PREFIX}-objcopy CACHE FILEPATH "")

# Searched for libraries and packages; add an install prefix of your own with
# -DCMAKE_FIND_ROOT_PATH=<prefix>.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${TUPO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest (and custom commands that run built programs) go through Wine.
get_filename_component(_tupo_tools "${CMAKE_CURRENT_LIST_DIR}/../tools" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_tupo_tools}/wine-run")
