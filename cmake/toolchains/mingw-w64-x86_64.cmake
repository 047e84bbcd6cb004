# Cross-compiles for 64-bit Windows with Debian's mingw-w64, POSIX thread
# model (std::thread and std::mutex need it).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
#         -DCMAKE_PREFIX_PATH=<Qt for Windows> ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CORE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CORE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${CORE_MINGW_TRIPLET}-windres)

# Libraries and headers come from the target's folders and the prefixes
# given (Qt for Windows); programs run during the build are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${CORE_MINGW_TRIPLET} ${CMAKE_PREFIX_PATH} ${CMAKE_INSTALL_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and tools run under wine.
find_program(CORE_WINE wine64 wine)
if(CORE_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CORE_WINE})
endif()
