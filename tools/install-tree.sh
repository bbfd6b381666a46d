#!/usr/bin/env bash
# What make install and make uninstall do with a built tree.
#   install-tree.sh install BUILD PREFIX    installs BUILD (configured for PREFIX) and records
#                                           in BUILD/install-record.txt every file it put
#                                           there and every folder it made
#   install-tree.sh uninstall BUILD PREFIX  removes exactly what that record names: the
#                                           files, then the folders it made once they are empty
set -euo pipefail
mode=${1:-} build=${2:-} prefix=${3:-}
[ -n "$mode" ] && [ -n "$build" ] && [ -n "$prefix" ] || { echo "usage: $0 install|uninstall BUILD PREFIX" >&2; exit 2; }
record=$build/install-record.txt

case $mode in
install)
  # The folders this install makes, found by installing into a scratch
  # folder first: every folder on the way to a file that does not exist yet.
  staging=$(mktemp -d)
  trap 'rm -rf "$staging"' EXIT
  DESTDIR=$staging cmake --install "$build" >/dev/null
  made=()
  while IFS= read -r folder; do
    [ -d "$prefix/$folder" ] || made+=("$prefix/$folder")
  done < <(cd "$staging$prefix" && find . -mindepth 1 -type d -printf '%P\n' | sort)
  # Folders that an earlier install into the same prefix made stay its own.
  if [ -f "$record" ] && [ "$(head -n 1 "$record")" = "prefix $prefix" ]; then
    while IFS= read -r line; do
      [ "${line#folder }" != "$line" ] && made+=("${line#folder }")
    done <"$record"
  fi
  cmake --install "$build"
  {
    echo "prefix $prefix"
    awk '{ print "file " $0 }' "$build/install_manifest.txt"  # its last line has no newline
    [ ${#made[@]} -eq 0 ] || printf 'folder %s\n' "${made[@]}" | sort -u
  } >"$record.new"
  mv "$record.new" "$record"
  echo "installed into $prefix; make uninstall PREFIX=$prefix removes it again"
  ;;
uninstall)
  [ -f "$record" ] || { echo "nothing to uninstall: no make install recorded in $build/" >&2; exit 1; }
  recorded=$(head -n 1 "$record")
  if [ "$recorded" != "prefix $prefix" ]; then
    echo "make install put the files into ${recorded#prefix }, not $prefix: make uninstall PREFIX=${recorded#prefix }" >&2
    exit 1
  fi
  removed=0
  while IFS= read -r line; do
    file=${line#file }
    [ "$file" != "$line" ] || continue
    if [ -e "$file" ] || [ -L "$file" ]; then
      rm -f -- "$file"
      removed=$((removed + 1))
    fi
  done <"$record"
  # Deepest first, so that a folder is empty once what it held is gone;
  # one that holds something of someone else's stays.
  while IFS= read -r line; do
    folder=${line#folder }
    [ "$folder" != "$line" ] || continue
    [ -d "$folder" ] && rmdir --ignore-fail-on-non-empty -- "$folder"
  done < <(sort -r "$record")
  rm -f "$record"
  echo "removed $removed files from $prefix"
  ;;
*)
  echo "usage: $0 install|uninstall BUILD PREFIX" >&2
  exit 2
  ;;
esac
