#!/usr/bin/env bash
# The zor command and the examples, run as a user runs them.
#   zor_cli_test.sh ZOR PRODUCER CONSUMER SHARED_CONTAINERS
set -uo pipefail
zor=$1 producer=$2 consumer=$3 containers=$4
unset PAGELODE_SIZE  # the default size, whatever the user has set
export PAGELODE_ARENA=/zor-cli-test-$$
failures=0
checks=0
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -f "/dev/shm$PAGELODE_ARENA" "$root_file"
}
root_file=$(mktemp)
trap cleanup EXIT

check() {  # check NAME EXPECTED_STATUS COMMAND... ; output in $out
  local name=$1 want=$2
  shift 2
  checks=$((checks + 1))
  out=$(timeout 30 "$@" 2>&1)
  local got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: exit $got, wanted $want"; echo "$out" | sed 's/^/    /'; failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}
contains() {  # contains NAME TEXT
  if ! grep -qF -- "$2" <<<"$out"; then
    echo "FAIL $1: output lacks '$2'"; echo "$out" | sed 's/^/    /'; failures=$((failures + 1))
  fi
}
is_json() {
  if ! python3 -c 'import json,sys; json.load(sys.stdin)' <<<"$out" 2>/dev/null; then
    echo "FAIL $1: not one JSON document"; echo "$out" | sed 's/^/    /'; failures=$((failures + 1))
  fi
}

check "help" 0 "$zor" --help
for c in demo arena names reclaim inspect remove; do
  grep -qE "^  zor $c .* [a-z]+" <<<"$out" || { echo "FAIL help: no description for $c"; failures=$((failures + 1)); }
done
for setting in "PAGELODE_ARENA    default /pagelode-<uid>" "PAGELODE_BASE     default 0x20000000" \
               "PAGELODE_SIZE     default 512M" "PAGELODE_WAIT_MS  default 10000"; do
  contains "help" "$setting"
done
contains "help" "3 there is no arena"
check "version" 0 "$zor" --version
contains "version" "library version 10100"
check "no command" 2 "$zor"
check "unknown command" 2 "$zor" frobnicate
for c in demo arena names reclaim inspect remove; do check "$c --help" 0 "$zor" $c --help; contains "$c --help" "usage: zor $c"; done
check "inspect without address" 2 "$zor" inspect
check "inspect with a bad address" 2 "$zor" inspect 0x1ffffffff
check "arena with a bad option" 2 "$zor" arena --frobnicate

# Before anything made it, the views make no arena, say so once, and every
# command that reads or removes an arena exits 3 for it; --json says it in
# one document that names the arena by the same key.
for c in "arena" "names" "reclaim" "inspect 0x20001000" "remove"; do
  check "$c before an arena exists" 3 "$zor" $c
  [ ! -e "/dev/shm$PAGELODE_ARENA" ] || { echo "FAIL $c made an arena"; failures=$((failures + 1)); rm -f "/dev/shm$PAGELODE_ARENA"; }
done
for c in "arena" "names" "reclaim" "inspect 0x20001000"; do
  check "$c --json before an arena exists" 3 "$zor" $c --json
  is_json "$c --json before an arena exists"
  contains "$c --json before an arena exists" "{\"arena\": \"$PAGELODE_ARENA\", \"exists\": false"
done
for c in "--help" "--version"; do check "$c before an arena exists" 0 "$zor" $c; done
[ ! -e "/dev/shm$PAGELODE_ARENA" ] || { echo "FAIL a view made an arena"; failures=$((failures + 1)); rm -f "/dev/shm$PAGELODE_ARENA"; }
check "remove without an arena" 3 "$zor" remove
contains "remove without an arena" "there is no arena $PAGELODE_ARENA"
check "arena before an arena exists" 3 "$zor" arena
contains "arena before an arena exists" "there is no arena $PAGELODE_ARENA yet"

# The main job: a second process reads the block by both of its addresses.
check "demo" 0 "$zor" demo
contains "demo" "by flat address"
contains "demo" "by far pointer"
[ "$(grep -c 'Hello from process' <<<"$out")" -ge 3 ] || { echo "FAIL demo: the message was not read back"; failures=$((failures + 1)); }
contains "demo" "6. destroyed heap"
if grep -q '^\[' <<<"$out"; then echo "FAIL demo: a message line was printed"; echo "$out" | sed 's/^/    /'; failures=$((failures + 1)); fi

# The demo made the arena, so it removed it again: nothing is left behind.
contains "demo" "removed the arena the demo made"
[ ! -e "/dev/shm$PAGELODE_ARENA" ] || { echo "FAIL demo: its arena was left behind"; failures=$((failures + 1)); }
check "reclaim after the demo" 3 "$zor" reclaim

# A producer holds a heap and publishes its list by name; a consumer in
# another process finds it by that name and walks it.
check "consumer before anything is published" 1 "$consumer" cli-test-list
contains "consumer before anything is published" "no running process has published 'cli-test-list'"
"$producer" 4 cli-test-list >"$root_file" &  # it ends by itself within a minute
pids+=($!)
for _ in $(seq 100); do [ -s "$root_file" ] && break; sleep 0.05; done
root=$(cat "$root_file")
check "consumer walks the producer's list" 0 "$consumer" cli-test-list
contains "consumer walks the producer's list" "4 nodes, sum 30"
contains "consumer walks the producer's list" "node 1 = 1"

check "arena with a producer" 0 "$zor" arena
contains "arena with a producer" "running"
check "arena --json with a producer" 0 "$zor" arena --json
is_json "arena --json with a producer"
contains "arena --json with a producer" "\"owner\": ${pids[0]}"

segment=$(( (root / 4096) * 4096 ))
check "inspect a payload" 0 "$zor" inspect $((segment + 4))
contains "inspect a payload" "block header at"
contains "inspect a payload" "used"
check "inspect --json" 0 "$zor" inspect $((segment + 4)) --json
is_json "inspect --json"
contains "inspect --json" "\"header\""
check "inspect the free block" 0 "$zor" inspect $((segment + 4000))
contains "inspect the free block" "free head   <- holds the address"
check "inspect outside the arena" 1 "$zor" inspect 0x10
contains "inspect outside the arena" "outside the arena"
check "inspect a free page of the arena" 1 "$zor" inspect $((segment + 4096 * 100000))

check "names with a producer" 0 "$zor" names
contains "names with a producer" "running"
contains "names with a producer" "cli-test-list"
check "names --json with a producer" 0 "$zor" names --json
is_json "names --json with a producer"
contains "names --json with a producer" "\"name\": \"cli-test-list\", \"address\": $root, \"owner\": ${pids[0]}"
check "remove while a producer runs" 1 "$zor" remove
contains "remove while a producer runs" "1 running process still uses $PAGELODE_ARENA (pid ${pids[0]})"
[ -e "/dev/shm$PAGELODE_ARENA" ] || { echo "FAIL remove while a producer runs: it was removed"; failures=$((failures + 1)); }

# The producer dies without freeing: reclaim gives its regions and name back.
kill -9 "${pids[0]}"; wait "${pids[0]}" 2>/dev/null
check "names after SIGKILL" 0 "$zor" names
contains "names after SIGKILL" "ended"
check "consumer after SIGKILL" 1 "$consumer" cli-test-list
check "reclaim after SIGKILL" 0 "$zor" reclaim
contains "reclaim after SIGKILL" "reclaimed"
contains "reclaim after SIGKILL" "and 1 name"
check "names after reclaim" 0 "$zor" names
contains "names after reclaim" "no names in $PAGELODE_ARENA"
check "arena, empty" 0 "$zor" arena
contains "arena, empty" "no live regions"
check "arena --json, empty" 0 "$zor" arena --json
is_json "arena --json, empty"
contains "arena --json, empty" "{\"arena\": \"$PAGELODE_ARENA\", \"exists\": true"
check "reclaim --json, nothing left" 0 "$zor" reclaim --json
is_json "reclaim --json, nothing left"
contains "reclaim --json, nothing left" "\"regions\": 0"

# Standard containers built by one process, found by name and read by another.
containers_file=$(mktemp)
"$containers" make >"$containers_file" &
pids+=($!)
for _ in $(seq 100); do [ -s "$containers_file" ] && break; sleep 0.05; done
check "shared containers read elsewhere" 0 "$containers" read
contains "shared containers read elsewhere" "vector: 200000, sum 19999900000"
contains "shared containers read elsewhere" "list: 1000, map: 1000, map[999] = 998001"
kill -TERM "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null
rm -f "$containers_file"
check "shared containers, after their maker ended" 1 "$containers" read

# A reader that found them holds them: their maker is killed, the reclamation
# spares them, and the reader reads them whole when it goes on.
containers_file=$(mktemp)
"$containers" make >"$containers_file" &
maker=$!
pids+=($maker)
for _ in $(seq 100); do [ -s "$containers_file" ] && break; sleep 0.05; done
holder_file=$(mktemp)
"$containers" hold >"$holder_file" &
holder=$!
pids+=($holder)
for _ in $(seq 100); do [ -s "$holder_file" ] && break; sleep 0.05; done
kill -9 "$maker"; wait "$maker" 2>/dev/null
check "reclaim while a reader holds" 0 "$zor" reclaim
check "arena while a reader holds" 0 "$zor" arena
contains "arena while a reader holds" " held "
check "arena --json while a reader holds" 0 "$zor" arena --json
is_json "arena --json while a reader holds"
contains "arena --json while a reader holds" '"held": true'
kill -TERM "$holder"; wait "$holder"
holder_status=$?
[ "$holder_status" -eq 0 ] && grep -q "vector: 200000, sum 19999900000" "$holder_file" ||
  { echo "FAIL the holder read its containers after their maker was killed (exit $holder_status)"; sed 's/^/    /' "$holder_file"; failures=$((failures + 1)); }
rm -f "$holder_file" "$containers_file"
check "reclaim once the reader let go" 0 "$zor" reclaim
contains "reclaim once the reader let go" "reclaimed"

# Kept, they outlive their maker until someone withdraws the name.
check "shared containers made kept" 0 "$containers" make-kept
check "reclaim spares kept containers" 0 "$zor" reclaim
check "kept containers read later" 0 "$containers" read
contains "kept containers read later" "list: 1000, map: 1000, map[999] = 998001"
check "names with a kept name" 0 "$zor" names
contains "names with a kept name" "ended   yes"
check "names --json with a kept name" 0 "$zor" names --json
is_json "names --json with a kept name"
contains "names --json with a kept name" '"kept": true'
check "arena with kept containers" 0 "$zor" arena
contains "arena with kept containers" " kept "
check "withdraw kept containers" 0 "$containers" withdraw
check "reclaim after the withdrawal" 0 "$zor" reclaim
contains "reclaim after the withdrawal" "reclaimed"
check "kept containers after the withdrawal" 1 "$containers" read

# Nobody uses the arena now: it can be removed, and then it is gone.
check "remove" 0 "$zor" remove
contains "remove" "removed arena $PAGELODE_ARENA"
[ ! -e "/dev/shm$PAGELODE_ARENA" ] || { echo "FAIL remove: the object is still there"; failures=$((failures + 1)); }
check "remove, twice" 3 "$zor" remove
# An arena that cannot be used is left alone unless forced.
(umask 077; printf 'garbage' >"/dev/shm$PAGELODE_ARENA")
check "arena that cannot be used" 1 "$zor" arena
[ "$(grep -c 'cannot be used' <<<"$out")" -eq 1 ] || { echo "FAIL arena that cannot be used: told $(grep -c 'cannot be used' <<<"$out") times"; failures=$((failures + 1)); }
for c in "arena" "names" "reclaim" "inspect 0x20001000"; do
  check "$c --json on an arena that cannot be used" 1 "$zor" $c --json
  is_json "$c --json on an arena that cannot be used"
  contains "$c --json on an arena that cannot be used" '"error": "the page-provider arena'
done
check "demo on an arena that cannot be used" 1 "$zor" demo
contains "demo on an arena that cannot be used" "[Fail to start ZOR engine !] Error (User heap error):"
contains "demo on an arena that cannot be used" "'zor remove --force'"
[ "$(grep -c 'cannot be used' <<<"$out")" -eq 1 ] || { echo "FAIL demo on an arena that cannot be used: the cause told $(grep -c 'cannot be used' <<<"$out") times"; failures=$((failures + 1)); }
check "remove an unusable arena" 1 "$zor" remove
contains "remove an unusable arena" "--force"
check "remove --force" 0 "$zor" remove --force
[ ! -e "/dev/shm$PAGELODE_ARENA" ] || { echo "FAIL remove --force: the object is still there"; failures=$((failures + 1)); }

echo "$(( checks - failures < 0 ? 0 : checks - failures )) passed, $failures failed"
[ "$failures" -eq 0 ]
