#!/usr/bin/env bash
# The configure stops on an include that climbs or crosses the floors of
# cmake/layers.txt: a copy of the sources configures as it is, and fails,
# naming the file and the header, once each planted include is put in.
#   layer_check_test.sh SOURCE_DIR
set -uo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
for entry in "$source"/*; do
  case "$(basename "$entry")" in build*) continue ;; esac
  cp -r "$entry" "$work/src/"
done
configure() {  # configure TREE LOG: a library-only configure of the copy
  cmake -S "$1" -B "$work/build-$(basename "$1")" -DZAVOZI95_TESTS=OFF -DZAVOZI95_BENCH=OFF >"$2" 2>&1
}
failures=0
if configure "$work/src" "$work/clean.log"; then echo "ok   the sources as they are configure"
else echo "FAIL the sources as they are do not configure"; sed 's/^/    /' "$work/clean.log"; failures=$((failures + 1)); fi
# file that gets the include | the include | what the failure must say
while IFS='|' read -r file include expected; do
  cp -r "$work/src" "$work/planted"
  sed -i "1a #include \"$include\"" "$work/planted/$file"
  if configure "$work/planted" "$work/planted.log"; then
    echo "FAIL $file including $include configures"; failures=$((failures + 1))
  elif ! grep -qF "$expected" "$work/planted.log"; then
    echo "FAIL $file including $include: the configure does not say: $expected"
    sed 's/^/    /' "$work/planted.log"; failures=$((failures + 1))
  else
    echo "ok   $file including $include stops the configure"
  fi
  rm -rf "$work/planted" "$work/build-planted"
done <<'PLANTS'
pages/region_registry.cpp|heap/allocation.h|pages/region_registry.cpp: "heap/allocation.h" is not among what pages/ may include
platform/low_heap.cpp|pagelode/settings.h|platform/low_heap.cpp: "pagelode/settings.h" is not among what platform/ may include
heap/format.h|heap/heap_table.h|heap/format.h: "heap/heap_table.h" is not among what heap/format.h may include
PLANTS
echo "$failures failed"
[ "$failures" -eq 0 ]
