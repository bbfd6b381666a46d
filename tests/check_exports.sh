#!/usr/bin/env bash
# The library exports the ZOR* names of the header's ordinal table, the zorx_*
# names of its extension table, and its string table; nothing else, and
# every one of them.
set -euo pipefail
lib=$1 header=$2
exported=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u)
declared=$( (grep -oE 'X\([0-9]+, *(ZOR[A-Za-z]+|zorx_[a-z_]+)\)' "$header" | sed -E 's/.*, *([A-Za-z_]+)\)/\1/'
             echo zor_string_table) | sort -u)
[ -n "$exported" ] || { echo "no exported symbols found in $lib"; exit 1; }
extra=$(comm -23 <(echo "$exported") <(echo "$declared"))
if [ -n "$extra" ]; then
  echo "exported but not part of the interface:"; echo "$extra"; exit 1
fi
missing=$(comm -13 <(echo "$exported") <(echo "$declared"))
if [ -n "$missing" ]; then
  echo "declared but not exported:"; echo "$missing"; exit 1
fi
echo "exports: $(echo "$exported" | wc -l) names, all part of the interface"
