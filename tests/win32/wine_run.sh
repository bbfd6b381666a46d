#!/bin/sh
# Runs a Windows program of the Win32 build under Wine: in the build tree's
# own prefix, with Wine's own messages off, and ended after a bound.
#   wine_run.sh PREFIX SECONDS PROGRAM [ARGUMENTS...]
# The prefix is made on first use (wineboot), without the .NET and HTML
# add-ons Wine would otherwise offer to download.
set -eu
prefix=$1
seconds=$2
shift 2
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml="
# Windows programs get no display: a message box fails at once instead of waiting.
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$prefix"
  # Several tests may start at once on a new prefix: one makes it.
  flock "$prefix/.making" sh -c '[ -f "$WINEPREFIX/system.reg" ] || timeout 120 wineboot -i >/dev/null 2>&1' || true
fi
exec timeout -k 5 "$seconds" wine "$@"
