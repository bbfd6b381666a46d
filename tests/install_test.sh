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
for f in include/zavozi95.h include/zavozi95.hpp bin/zor lib/libzavozi95.so lib/pkgconfig/zavozi95.pc \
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

timeout 30 "$prefix/bin/zor" --help | grep -q "usage: zor"
echo "ok   the installed zor runs"
echo "3 passed, 0 failed"
