# Builds for 32-bit Linux processes on an x86-64 host with Debian's multilib
# compilers (g++-multilib): the same compilers with -m32, the 32-bit system
# libraries from /usr/lib32 and /usr/lib/i386-linux-gnu.
#   cmake -S . -B build-m32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# The 64-bit GoogleTest of the host cannot be linked: the tests build it
# from its sources (Debian's googletest package).
set(ZAVOZI95_GTEST_FROM_SOURCE ON CACHE BOOL "")
