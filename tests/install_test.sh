#!/usr/bin/env bash
# make install from a fresh build into a temporary prefix, as a user runs it:
# it asks for no test package and builds nothing but the library and zor,
# in Release; user programs build against the installed tree with
# pkg-config and with find_package and run; make uninstall then leaves the
# prefix as it was.
#   install_test.sh SOURCE_DIR
set -euo pipefail
source=$1
scratch=$(mktemp -d)
prefix=$scratch/prefix
build=$scratch/build-install
unset PAGELODE_SIZE  # the default size, whatever the user has set
export PAGELODE_ARENA=/zor-install-test-$$
trap 'rm -rf "$scratch"; rm -f "/dev/shm$PAGELODE_ARENA"' EXIT
passed=0
ok() { echo "ok   $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1"; exit 1; }

# Something of someone else's already in the prefix, which must outlive the uninstall.
mkdir -p "$prefix/lib" "$prefix/include"
echo theirs >"$prefix/lib/theirs.txt"

# The package tools answer that nothing is installed: what the install then
# asks apt-get for is all it would ever install.
fake=$scratch/fake-bin
mkdir -p "$fake"
printf '#!/bin/sh\nexit 1\n' >"$fake/dpkg-query"
printf '#!/bin/sh\necho "$*" >>"%s/apt-get.log"\n' "$scratch" >"$fake/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$fake/sudo"
chmod +x "$fake"/*
PATH="$fake:$PATH" make -C "$source" --no-print-directory install PREFIX="$prefix" INSTALL_BUILD="$build" \
  JOBS="${JOBS:-4}" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; fail "make install"; }
asked=$(grep '^install' "$scratch/apt-get.log" | sed 's/^install -y -qq //')
[ "$asked" = "cmake make g++" ] || fail "make install asked for other packages than the build's own: $asked"
ok "make install asks only for cmake, make and g++"

grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt" || fail "the installed tree was not built in Release"
built=$(find "$build" -type f -executable -not -path '*/CMakeFiles/*' -printf '%f\n' | sort | tr '\n' ' ')
[ "$built" = "libzavozi95.so.1.1.0 zor " ] || fail "make install built more than the library and zor: $built"
ok "only the library and zor were built, in Release"

for f in include/zavozi95.h include/zavozi95.hpp include/zavozi95_checked.hpp bin/zor lib/libzavozi95.so \
         lib/pkgconfig/zavozi95.pc lib/cmake/zavozi95/zavozi95Config.cmake; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
ok "the library, the headers, zor, the pkg-config and CMake files are installed"

# pkg-config: the prefix is not a system one, so the program finds the
# library through LD_LIBRARY_PATH or an rpath, as the README says.
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs zavozi95)
cc -Wall -Wextra -Werror "$source/examples/hello.c" -o "$scratch/hello-pc" $flags
LD_LIBRARY_PATH="$prefix/lib" timeout 30 "$scratch/hello-pc" | grep -q "hello, shared world" ||
  fail "the pkg-config build did not run with LD_LIBRARY_PATH"
cc -Wall -Wextra -Werror "$source/examples/hello.c" -o "$scratch/hello-rpath" $flags -Wl,-rpath,"$prefix/lib"
timeout 30 "$scratch/hello-rpath" | grep -q "hello, shared world" || fail "the pkg-config build did not run with an rpath"
ok "built and ran against the installed tree with pkg-config (LD_LIBRARY_PATH, and -Wl,-rpath)"

mkdir "$scratch/project"
cp "$source/examples/hello.c" "$scratch/project/"
cat >"$scratch/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(uses_zavozi95 C)
find_package(zavozi95 REQUIRED)
add_executable(hello hello.c)
target_link_libraries(hello PRIVATE zavozi95::zavozi95)
CMAKE
cmake -S "$scratch/project" -B "$scratch/project/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/project/build" >/dev/null
timeout 30 "$scratch/project/build/hello" | grep -q "hello, shared world" || fail "the find_package build did not run"
ok "built and ran against the installed tree with find_package"

# A C++ project that asks for an older standard still gets what the C++
# layer needs from the target (zavozi95.hpp refuses anything before C++17).
mkdir "$scratch/cxx-project"
cp "$source/examples/shared_containers.cpp" "$scratch/cxx-project/"
cat >"$scratch/cxx-project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(uses_zavozi95_from_cxx CXX)
set(CMAKE_CXX_STANDARD 14)
find_package(zavozi95 REQUIRED)
add_executable(shared_containers shared_containers.cpp)
target_link_libraries(shared_containers PRIVATE zavozi95::zavozi95)
CMAKE
cmake -S "$scratch/cxx-project" -B "$scratch/cxx-project/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cxx-project/build" >/dev/null
status=0
timeout 30 "$scratch/cxx-project/build/shared_containers" read || status=$?
[ "$status" -eq 1 ] || fail "the C++ program ended with $status, not 1 (nothing published)"
ok "a C++14 project built the C++ layer as C++17 through the target"

timeout 30 "$prefix/bin/zor" --help | grep -q "usage: zor" || fail "the installed zor does not run"
ok "the installed zor runs without LD_LIBRARY_PATH"

make -C "$source" --no-print-directory uninstall PREFIX="$scratch/elsewhere" INSTALL_BUILD="$build" >/dev/null 2>&1 &&
  fail "make uninstall took another prefix than the install's"
make -C "$source" --no-print-directory uninstall PREFIX="$prefix" INSTALL_BUILD="$build" >/dev/null
left=$(cd "$prefix" && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$left" = "./include ./lib ./lib/theirs.txt " ] || fail "make uninstall left or took other things than its own: $left"
ok "make uninstall removes exactly what make install put there"
echo "$passed passed, 0 failed"
