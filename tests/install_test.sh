#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds the C example against
# it the ways a user's project would: with pkg-config and with find_package.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
prefix=$(mktemp -d)
unset PAGELODE_SIZE  # the default size, whatever the user has set
export PAGELODE_ARENA=/zor-install-test-$$
trap 'rm -rf "$prefix"; rm -f "/dev/shm$PAGELODE_ARENA"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/zavozi95.h include/zavozi95.hpp include/zavozi95_checked.hpp bin/zor lib/libzavozi95.so lib/pkgconfig/zavozi95.pc \
         lib/cmake/zavozi95/zavozi95Config.cmake; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

cc -Wall -Wextra -Werror "$source/examples/hello.c" -o "$prefix/hello-pc" \
   $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs zavozi95)
LD_LIBRARY_PATH="$prefix/lib" timeout 30 "$prefix/hello-pc" | grep -q "hello, shared world"
echo "ok   built and ran against the installed tree with pkg-config"

mkdir "$prefix/project"
cp "$source/examples/hello.c" "$prefix/project/"
cat > "$prefix/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(uses_zavozi95 C)
find_package(zavozi95 REQUIRED)
add_executable(hello hello.c)
target_link_libraries(hello PRIVATE zavozi95::zavozi95)
CMAKE
cmake -S "$prefix/project" -B "$prefix/project/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/project/build" >/dev/null
timeout 30 "$prefix/project/build/hello" | grep -q "hello, shared world"
echo "ok   built and ran against the installed tree with find_package"

# A C++ project that asks for an older standard still gets what the C++
# layer needs from the target (zavozi95.hpp refuses anything before C++17).
mkdir "$prefix/cxx-project"
cp "$source/examples/shared_containers.cpp" "$prefix/cxx-project/"
cat > "$prefix/cxx-project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(uses_zavozi95_from_cxx CXX)
set(CMAKE_CXX_STANDARD 14)
find_package(zavozi95 REQUIRED)
add_executable(shared_containers shared_containers.cpp)
target_link_libraries(shared_containers PRIVATE zavozi95::zavozi95)
CMAKE
cmake -S "$prefix/cxx-project" -B "$prefix/cxx-project/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/cxx-project/build" >/dev/null
status=0
timeout 30 "$prefix/cxx-project/build/shared_containers" read || status=$?
[ "$status" -eq 1 ] || { echo "the C++ program ended with $status, not 1 (nothing published)"; exit 1; }
echo "ok   a C++14 project built the C++ layer as C++17 through the target"

timeout 30 "$prefix/bin/zor" --help | grep -q "usage: zor"
echo "ok   the installed zor runs"
echo "4 passed, 0 failed"
