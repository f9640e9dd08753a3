#!/usr/bin/env bash
# Starts TESSARIL.exe under Wine on $DISPLAY (tools/wine/start.sh sets up
# Xvfb and the prefix), waits for its window "TESSARIL", saves a screenshot
# of the screen and ends the program.
#   wine_panel_window.sh <TESSARIL.exe> <screenshot.png>
set -uo pipefail
exe=$1
shot=$2
title=${TESSARIL_WINDOW_TITLE:-TESSARIL}
: "${DISPLAY:?DISPLAY not set: start Wine and Xvfb with tools/wine/start.sh}"
import=/usr/bin/import   # ImageMagick's, not another "import" on the PATH
mkdir -p "$(dirname "$shot")"
log=$(mktemp)
wine "$exe" >"$log" 2>&1 &
pid=$!

cleanup() {
  if kill -0 "$pid" 2>/dev/null; then
    wine taskkill /F /IM "$(basename "$exe")" >/dev/null 2>&1 || true
    for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null
  rm -f "$log"
}
trap cleanup EXIT

window=
for _ in $(seq 1 120); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "FAIL: $exe exited before showing a window"; cat "$log"; exit 1
  fi
  window=$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n1)
  [ -n "$window" ] && break
  sleep 0.5
done
if [ -z "$window" ]; then
  echo "FAIL: no visible window \"$title\" within 60 s"; xwininfo -root -tree | head -40; cat "$log"; exit 1
fi
sleep 2   # let it paint
geometry=$(xdotool getwindowgeometry "$window")
echo "window $window: $geometry"
read -r w h < <(xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
if [ "${w:-0}" -lt 50 ] || [ "${h:-0}" -lt 50 ]; then
  echo "FAIL: window is only ${w}x${h}"; exit 1
fi
if ! "$import" -window root "$shot"; then
  echo "FAIL: screenshot failed"; exit 1
fi
echo "screenshot: $shot"
kill -0 "$pid" 2>/dev/null || { echo "FAIL: $exe ended by itself"; cat "$log"; exit 1; }
exit 0
