#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is missing.
#   install-deps.sh          everything: the build, the tests, the benchmarks, the fuzzer, make tidy
#   install-deps.sh --demo   only what the library and zor need (make demo, make install)
#   install-deps.sh --bench  what only make bench adds: gnuplot, for the growth curve
#   install-deps.sh --win32  the cross compiler for ZAVOZI95.DLL and Wine (32-bit) to test it;
#                            the i386 architecture is added to dpkg once, for wine32
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
if [ "${1:-}" = "--win32" ]; then
  packages=(g++-mingw-w64-i686 binutils-mingw-w64-i686 googletest wine wine32)
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "adding the i386 architecture (for wine32)"
    $SUDO dpkg --add-architecture i386
    added_architecture=1
  fi
elif [ "${1:-}" = "--demo" ]; then
  packages=(cmake make g++)
elif [ "${1:-}" = "--bench" ]; then
  packages=(gnuplot-nox)
else
  packages=(cmake make g++ libgtest-dev binutils libboost-dev libmimalloc-dev python3 valgrind clang clang-tidy)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ -z "${added_architecture:-}" ] && exit 0
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
