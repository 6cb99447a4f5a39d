# Cross-compiling for Windows x86-64 with Debian's mingw-w64 (POSIX threads,
# so std::thread and std::mutex work).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
if(DEFINED ENV{DUSKHOLLOW_WIN_PREFIX})
    list(APPEND CMAKE_FIND_ROOT_PATH $ENV{DUSKHOLLOW_WIN_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests of this build run under Wine.
find_program(DH_WINE NAMES wine wine64)
if(DH_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${DH_WINE})
endif()
