#!/usr/bin/env bash
# Records the allocation trace of a real program (a Python script run with
# every object allocation going to malloc) for the benchmark to replay.
#   bench/record_trace.sh SHIM OUTPUT
set -euo pipefail
shim=$(realpath "$1") out=$(realpath -m "$2")
here=$(cd "$(dirname "$0")" && pwd)
PYTHONMALLOC=malloc ZOR_TRACE_FILE="$out" LD_PRELOAD="$shim" python3 "$here/trace/workload.py" >/dev/null
echo "recorded $(( $(stat -c %s "$out") / 24 )) calls into $out"
