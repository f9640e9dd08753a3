#!/usr/bin/env bash
# Stops what tools/wine/start.sh started: the Wine server of the prefix and
# the Xvfb. Removes the prefix (about 1.3 GB) unless --keep-prefix is given.
#   tools/wine/stop.sh [STATE_DIR] [--keep-prefix]
set -uo pipefail
state=${1:-/tmp/tessaril-wine}
keep=0
[ "${2:-}" = "--keep-prefix" ] && keep=1
[ -d "$state" ] || exit 0
if [ -d "$state/prefix" ]; then
  WINEPREFIX="$state/prefix" wineserver -k </dev/null >/dev/null 2>&1 || true
  WINEPREFIX="$state/prefix" timeout 30 wineserver -w </dev/null >/dev/null 2>&1 || true
fi
if [ -f "$state/xvfb.pid" ]; then
  pid=$(cat "$state/xvfb.pid")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$state/xvfb.pid"
fi
[ "$keep" = 1 ] || rm -rf "$state/prefix"
rm -f "$state/env.sh" "$state/display"
exit 0
