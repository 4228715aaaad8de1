#!/usr/bin/env bash
# Runs a Windows program under Wine, headless, in a throwaway prefix
# ($WINEPREFIX when set, else PREFIX). --init makes the prefix afresh.
# Usage: run_in_wine.sh PREFIX --init
#        run_in_wine.sh PREFIX PROGRAM [ARGUMENTS...]
set -euo pipefail
export WINEPREFIX="${WINEPREFIX:-$1}"
shift
export WINEARCH=win32 WINEDEBUG=-all
# No Mono or Gecko installer, and no debugger holding a crashed program.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY

if [ "$1" = --init ]; then
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wineboot --init
  wineserver --wait
  exit 0
fi
exec wine "$@"
