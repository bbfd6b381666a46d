#!/usr/bin/env bash
# The shared index example as a user runs it: a producer that keeps changing
# its index, two consumers started on their own that look keys up meanwhile
# and find every value they read whole.
set -euo pipefail
index=$1
export PAGELODE_ARENA=/zor-index-example-$$
trap 'kill "$producer" 2>/dev/null || true; rm -f "/dev/shm$PAGELODE_ARENA"' EXIT
out=$(mktemp)
"$index" produce example-index 4 2 >"$out" &
producer=$!
for _ in $(seq 100); do grep -q published "$out" && break; sleep 0.05; done
grep -q "published example-index: 200000 keys" "$out" || { echo "FAIL the producer published nothing"; exit 1; }
"$index" consume example-index 50000 >"$out.1" &
first=$!
"$index" consume example-index 50000 >"$out.2"
wait "$first"
cat "$out.1" "$out.2"
grep -q " 0 wrong" "$out.1" && grep -q " 0 wrong" "$out.2"
wait "$producer"
grep -q "inserts and erases" "$out"
rm -f "$out" "$out.1" "$out.2"
echo "shared index example: consistent"
