#!/usr/bin/env bash
# A 64-bit and a 32-bit process on one arena: whichever width makes it, the
# other opens it, reads the blocks the first wrote at the same addresses,
# waits for its lock, takes that lock from a holder of the other width that
# was killed inside, shares the C++ layer's locks with it, and gives back the
# regions of an owner of the other width that ended.
#   mixed_widths_test.sh BUILD64 BUILD32   (two build trees of the same sources)
set -uo pipefail
declare -A tree=([64]=$1 [32]=$2)
unset PAGELODE_SIZE  # the default size, whatever the user has set
export PAGELODE_WAIT_MS=2000
failures=0
checks=0
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -f /dev/shm/zor-test-mixed-*-$$ "$scratch"
}
scratch=$(mktemp)
trap cleanup EXIT

# The ELF class byte: 1 for a 32-bit program, 2 for a 64-bit one.
declare -A elf_class=([32]=1 [64]=2)
for width in 64 32; do
  class=$(od -An -tu1 -j4 -N1 "${tree[$width]}/tests/arena_peer" | tr -d ' ')
  [ "$class" = "${elf_class[$width]}" ] ||
    { echo "FAIL ${tree[$width]}/tests/arena_peer is not a $width-bit program"; exit 1; }
done

fail() { echo "FAIL $*"; failures=$((failures + 1)); }
check() {  # check NAME EXPECTED_STATUS COMMAND... ; output in $out
  local name=$1 want=$2
  shift 2
  checks=$((checks + 1))
  out=$(timeout 30 "$@" 2>&1)
  local got=$?
  if [ "$got" != "$want" ]; then
    fail "$name: exit $got, wanted $want"; echo "$out" | sed 's/^/    /'
  else
    echo "ok   $name"
  fi
}
contains() {  # contains NAME TEXT
  grep -qF -- "$2" <<<"$out" || { fail "$1: output lacks '$2'"; echo "$out" | sed 's/^/    /'; }
}
# start WIDTH ARGS...: a peer of WIDTH in the background, its output in $scratch
start() {
  local width=$1
  shift
  : >"$scratch"
  "${tree[$width]}/tests/arena_peer" "$@" >"$scratch" 2>&1 &
  started=$!
  pids+=("$started")
  for _ in $(seq 200); do [ -s "$scratch" ] && break; sleep 0.05; done
  line=$(head -n 1 "$scratch")
}
peer() { echo "${tree[$1]}/tests/arena_peer"; }

# A 32-bit word of the arena's header, read from the object: the header is
# the same for both widths (pagelode/arena_layout.h).
kLockHolderPid=68
kLockHolderSlot=72
header_word() { od -An -tu4 -j "$1" -N4 "/dev/shm$PAGELODE_ARENA" | tr -d ' '; }
# stop_inside PID byte|slot: PID stopped while it holds the arena's lock
# through the object's byte (no owner slot yet) or through its slot. The
# header names the holder only while it holds the lock, and a stopped
# process cannot leave it, so the words are read again after the stop.
stop_inside() {
  local pid=$1 through=$2 slot
  for _ in $(seq 1000); do
    if [ "$(header_word $kLockHolderPid)" = "$pid" ]; then
      kill -STOP "$pid"
      for _ in $(seq 100); do
        [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)" = T ] && break
        sleep 0.01
      done
      slot=$(header_word $kLockHolderSlot)
      if [ "$(header_word $kLockHolderPid)" = "$pid" ] &&
         { { [ "$through" = byte ] && [ "$slot" = 0 ]; } || { [ "$through" = slot ] && [ "$slot" != 0 ]; }; }; then
        return 0
      fi
      kill -CONT "$pid"
    fi
    sleep 0.005
  done
  return 1
}

for maker in 64 32; do
  other=$((96 - maker))
  export PAGELODE_ARENA=/zor-test-mixed-$maker-$$
  rm -f "/dev/shm$PAGELODE_ARENA"
  made="made by a $maker-bit process"

  check "$made: made" 0 "$(peer "$maker")" open
  check "$made: opened by a $other-bit one" 0 "$(peer "$other")" open
  [ "$out" = ok ] || fail "$made: the $other-bit process was refused: $out"

  for writer in "$maker" "$other"; do
    reader=$((96 - writer))
    start "$writer" hold 2 8192
    read -r first second <<<"$line"
    if [ -z "${second:-}" ]; then
      fail "$made: the $writer-bit process took no regions: $line"
    else
      check "$made: a $reader-bit process reads what a $writer-bit one wrote" 0 \
        "$(peer "$reader")" expect "$second" ZZZZZZZZZZZZZZZZ
    fi
    kill -9 "$started"
    wait "$started" 2>/dev/null
  done

  # A list in a heap of one width, published by name, walked by the other.
  : >"$scratch"  # emptied before the wait below looks at it
  "${tree[$maker]}/examples/producer" 4 mixed-list >"$scratch" 2>&1 &
  pids+=($!)
  producer=$!
  for _ in $(seq 200); do [ -s "$scratch" ] && break; sleep 0.05; done
  check "$made: its list walked by a $other-bit consumer" 0 "${tree[$other]}/examples/consumer" mixed-list
  contains "$made: its list walked by a $other-bit consumer" "4 nodes, sum 30"
  check "$made: zor of the other width names it" 0 "${tree[$other]}/tools/zor" names
  contains "$made: zor of the other width names it" "mixed-list"
  kill -9 "$producer"
  wait "$producer" 2>/dev/null

  # The lock: a holder of one width makes the other wait; killed inside, it
  # is found gone and the other takes the lock.
  for holder in "$maker" "$other"; do
    waiter=$((96 - holder))
    start "$holder" lock
    [ "$line" = locked ] || fail "$made: the $holder-bit process could not take the lock: $line"
    locker=$started
    check "$made: a $waiter-bit request waits for a $holder-bit holder" 2 "$(peer "$waiter")" hold 1 4096
    kill -9 "$locker"
    wait "$locker" 2>/dev/null
    start "$waiter" hold 1 4096
    checks=$((checks + 1))
    if [ -n "$line" ] && [ "${line//[0-9 ]/}" = "" ]; then
      echo "ok   $made: a $waiter-bit process takes the lock from a $holder-bit holder killed inside"
    else
      fail "$made: the $waiter-bit process did not take the lock from the killed $holder-bit holder: $line"
    fi
    kill -9 "$started"
    wait "$started" 2>/dev/null
  done

  # A holder of the other width killed inside a real request, once while it
  # holds the lock through the object's byte (before it has an owner slot)
  # and once through its slot: the maker's width takes the lock from it.
  for through in byte slot; do
    ZOR_TEST_PAUSE_IN_LOCK_US=300000 "$(peer "$other")" hold 1 4096 >/dev/null 2>&1 &
    holder=$!
    pids+=("$holder")
    checks=$((checks + 1))
    if stop_inside "$holder" "$through"; then
      kill -9 "$holder"
      wait "$holder" 2>/dev/null
      start "$maker" hold 1 4096
      if [ -n "$line" ] && [ "${line//[0-9 ]/}" = "" ]; then
        echo "ok   $made: a $maker-bit process takes the lock from a $other-bit one killed inside a request ($through)"
      else
        fail "$made: the lock was not taken from a $other-bit holder killed inside a request ($through): $line"
      fi
      kill -9 "$started"
      wait "$started" 2>/dev/null
    else
      fail "$made: the $other-bit holder was never seen inside the lock ($through)"
      kill -9 "$holder"
      wait "$holder" 2>/dev/null
    fi
  done

  # The locks of the C++ layer, in a block of one width, between processes of
  # both: counts under the mutex add up, a writer of the other width killed
  # inside the reader-writer lock is let go, and readers never see a write
  # half done.
  locks() { echo "${tree[$1]}/tests/lock_peer"; }
  : >"$scratch"  # emptied before the wait below looks at it
  "$(locks "$maker")" make mixed-locks >"$scratch" 2>&1 &
  pair_maker=$!
  pids+=("$pair_maker")
  for _ in $(seq 200); do [ -s "$scratch" ] && break; sleep 0.05; done
  "$(locks 64)" count mixed-locks 20000 &
  a=$!
  "$(locks 32)" count mixed-locks 20000 &
  b=$!
  pids+=("$a" "$b")
  checks=$((checks + 1))
  wait "$a"
  status_64=$?
  wait "$b"
  status_32=$?
  [ "$status_64$status_32" = 00 ] && echo "ok   $made: both widths count under one mutex" ||
    fail "$made: a count under the mutex failed (64-bit: exit $status_64, 32-bit: exit $status_32)"
  check "$made: the counts of both widths add up" 0 "$(locks "$other")" check mixed-locks 40000
  : >"$scratch"  # emptied before the wait below looks at it
  "$(locks "$other")" hold-writer mixed-locks >"$scratch" 2>&1 &
  writer=$!
  pids+=("$writer")
  for _ in $(seq 200); do [ -s "$scratch" ] && break; sleep 0.05; done
  kill -9 "$writer"
  wait "$writer" 2>/dev/null
  check "$made: a $maker-bit writer gets in after a $other-bit one was killed inside" 0 \
    "$(locks "$maker")" write mixed-locks 50
  : >"$scratch"  # emptied before the wait below looks at it
  "$(locks "$other")" read mixed-locks 300 >"$scratch" 2>&1 &
  reader=$!
  pids+=("$reader")
  check "$made: a $maker-bit writer beside $other-bit readers" 0 "$(locks "$maker")" write mixed-locks 300
  wait "$reader"
  read -r reads torn <"$scratch"
  checks=$((checks + 1))
  [ "${torn:-x}" = 0 ] && [ "${reads:-0}" -gt 0 ] && echo "ok   $made: no $other-bit reader saw a write half done" ||
    fail "$made: $other-bit readers: '$reads' reads, '$torn' torn"
  kill -9 "$pair_maker"
  wait "$pair_maker" 2>/dev/null

  # Both widths at once: regions that overlapped would spoil each other's pattern.
  "$(peer 64)" stress 1500 1 &
  a=$!
  "$(peer 32)" stress 1500 2 &
  b=$!
  pids+=("$a" "$b")
  checks=$((checks + 1))
  wait "$a" && wait "$b" && echo "ok   $made: both widths reserve and free at once" ||
    fail "$made: a stress process of one width failed beside the other"

  # An owner of one width that ended: the other gives its regions back.
  check "$made: a $maker-bit owner ends holding two regions" 0 "$(peer "$maker")" hold-quit 2 4096
  check "$made: a $other-bit process reclaims them" 0 "$(peer "$other")" reclaim
  [ "${out%% *}" -ge 2 ] 2>/dev/null || fail "$made: reclaimed '$out', wanted at least 2 regions"
  rm -f "/dev/shm$PAGELODE_ARENA"
done

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
