# Cross-compiles for 32-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-i686),
# the toolchain of the ZAVOZI95.DLL build (make win32, make test-win32).
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZOR_MINGW_TRIPLE i686-w64-mingw32)
# The posix thread model: its C++ runtime has std::mutex and std::thread,
# which GoogleTest needs (the win32 model of g++ 12 has neither).
set(CMAKE_C_COMPILER ${ZOR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZOR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZOR_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${ZOR_MINGW_TRIPLE}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${ZOR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's runtime (libgcc, libstdc++, winpthread) is linked in, so the
# DLL and the test programs need only what Windows itself ships.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
