#!/usr/bin/env bash
# The public headers compile cleanly under every language standard a user
# may pick: zavozi95.h as C89, C99, C11 and C++11 to C++23, zavozi95.hpp
# from C++17 on, each with -Wall -Wextra -pedantic-errors -Werror.
#   header_matrix.sh CC CXX INCLUDE_DIR
set -uo pipefail
cc=$1 cxx=$2 include=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
flags=(-Wall -Wextra -pedantic-errors -Werror -I"$include" -fsyntax-only)
failures=0
printf '#include "zavozi95.h"\nint main(void) { return ZOR_EXPORT_COUNT == 23 ? 0 : 1; }\n' >"$work/c.c"
printf '#include "zavozi95.hpp"\nint main() { return zor::Flat{0}; }\n' >"$work/cpp.cpp"
try() {  # try LABEL COMMAND...
  local label=$1
  shift
  if out=$("$@" 2>&1); then echo "ok   $label"; else echo "FAIL $label"; echo "$out" | sed 's/^/    /'; failures=$((failures + 1)); fi
}
# C++23 by the name the compiler knows it (clang 14 and g++ 10 call it c++2b).
cxx23=c++23
"$cxx" -x c++ -std=c++23 -fsyntax-only /dev/null 2>/dev/null || cxx23=c++2b
cxxstd() { if [ "$1" = 23 ]; then echo "$cxx23"; else echo "c++$1"; fi; }
for std in c89 c99 c11; do try "zavozi95.h as $std" "$cc" -std=$std "${flags[@]}" "$work/c.c"; done
for std in 11 14 17 20 23; do try "zavozi95.h as c++$std" "$cxx" -x c++ -std="$(cxxstd $std)" "${flags[@]}" "$work/c.c"; done
for std in 17 20 23; do try "zavozi95.hpp as c++$std" "$cxx" -std="$(cxxstd $std)" "${flags[@]}" "$work/cpp.cpp"; done
echo "$failures failed"
[ "$failures" -eq 0 ]
