#!/usr/bin/env bash
# Starts a private Xvfb and a fresh Wine prefix for the Windows tests.
#   tools/wine/start.sh [STATE_DIR]      (default /tmp/tessaril-wine)
# Writes STATE_DIR/env.sh (DISPLAY, WINEPREFIX, WINEDEBUG, ...) to be sourced
# before ctest, and prints its path. Stop with tools/wine/stop.sh STATE_DIR.
# The Wine server runs persistently and wineboot is done up front, with every
# stream of both sent to /dev/null: otherwise each test pays for a server
# start and shutdown, or ctest waits forever on a pipe the Wine services hold.
set -euo pipefail
state=${1:-/tmp/tessaril-wine}
here=$(cd "$(dirname "$0")" && pwd)
"$here/stop.sh" "$state" >/dev/null 2>&1 || true
mkdir -p "$state"
state=$(cd "$state" && pwd)

# Xvfb picks a free display itself and writes its number to fd 3.
rm -f "$state/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$state/display" </dev/null >"$state/xvfb.log" 2>&1 &
echo $! > "$state/xvfb.pid"
for _ in $(seq 1 100); do
  [ -s "$state/display" ] && break
  kill -0 "$(cat "$state/xvfb.pid")" 2>/dev/null || { cat "$state/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
display=":$(head -n1 "$state/display" | tr -d '[:space:]')"
[ "$display" != ":" ] || { echo "Xvfb gave no display number" >&2; exit 1; }

# A kernel without 32-bit executables cannot start Wine's 32-bit loader,
# which Debian's "wine" prefers: run everything through the 64-bit loader
# then. 32-bit Windows programs need the emulator there: start this inside
# tools/emu32.sh, where the 32-bit loader runs.
path_line=
if ! /usr/lib/wine/wine --version >/dev/null 2>&1 && [ -x /usr/lib/wine/wine64 ]; then
  mkdir -p "$state/bin"
  cat > "$state/bin/wine" <<'WINE'
#!/bin/sh
export WINELOADER=/usr/lib/wine/wine64
exec /usr/lib/wine/wine64 "$@"
WINE
  chmod +x "$state/bin/wine"
  path_line="export PATH=$state/bin:\$PATH"
  echo "the 32-bit Wine loader does not run here: 64-bit Windows programs only (tools/emu32.sh runs the others)" >&2
fi

cat > "$state/env.sh" <<ENV
$path_line
export DISPLAY=$display
export WINEPREFIX=$state/prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
ENV
# shellcheck source=/dev/null
source "$state/env.sh"

rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot -i </dev/null >/dev/null 2>&1
# No sound devices here: keep the ALSA driver quiet.
wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /d '' /f </dev/null >/dev/null 2>&1
# Under qemu (tools/emu32.sh) winedbg cannot attach to a crashed 32-bit
# program and waits forever, holding the test until its timeout: there a
# crash ends the program at once, after Wine's one-line report. Wine starts
# winedbg when no debugger is configured, so the configured one is a name
# that starts nothing.
if [ "$(bash "$here/../native32.sh" "$state")" = binfmt ]; then
  for view in 32 64; do
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
      /d 'no-debugger-under-emulation %ld %ld' /f /reg:$view </dev/null >/dev/null 2>&1
  done
fi
echo "$state/env.sh"
