#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is missing.
#   install-deps.sh          everything: the build, the tests, the benchmarks, the fuzzer
#   install-deps.sh --demo   only what the library and zor need (make demo)
#   install-deps.sh --bench  what only make bench adds: gnuplot, for the growth curve
set -euo pipefail
if [ "${1:-}" = "--demo" ]; then
  packages=(cmake make g++)
elif [ "${1:-}" = "--bench" ]; then
  packages=(gnuplot-nox)
else
  packages=(cmake make g++ libgtest-dev binutils libboost-dev libmimalloc-dev python3 valgrind clang)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
