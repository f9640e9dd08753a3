#!/usr/bin/env bash
# The main job: installs what is needed, builds the level panel TESSARIL
# (host-release preset, on the simulated TESSARIL interface) and runs it.
#   - With a usable $DISPLAY the panel opens there; after a few seconds a
#     screenshot of its window is saved. It runs until it quits or, by
#     default, for 60 s (--seconds N; 0 = until it quits).
#   - Without a display it runs on a private Xvfb, a screenshot of the screen
#     is taken after a few seconds, its path printed, and the panel stopped.
# Screenshots: build/host-release/artifacts/tessaril-panel.png
#   tools/run-panel.sh [--seconds N] [panel arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=60
if [ "${1:-}" = "--seconds" ]; then
  seconds=${2:?--seconds needs a number}
  shift 2
fi
jobs=${TESSARIL_JOBS:-$(nproc)}
import=/usr/bin/import   # ImageMagick's, not another "import" on the PATH
shot=$root/build/host-release/artifacts/tessaril-panel.png

bash tools/install-deps.sh --host-only
mkdir -p build
cmake --preset host-release >build/host-release.configure.log 2>&1 \
  || { cat build/host-release.configure.log; exit 1; }
cmake --build --preset host-release --target TESSARIL -j "$jobs"
exe=$root/build/host-release/level_panel/TESSARIL
mkdir -p "$(dirname "$shot")"
rm -f "$shot"

xvfb_pid=
panel_pid=
cleanup() {
  if [ -n "$panel_pid" ] && kill -0 "$panel_pid" 2>/dev/null; then
    kill "$panel_pid" 2>/dev/null
    for _ in $(seq 1 40); do kill -0 "$panel_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$panel_pid" 2>/dev/null || true
  fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

private=0
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  private=1
  dfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dfile" </dev/null >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do [ -s "$dfile" ] && break; sleep 0.1; done
  DISPLAY=":$(tr -d '[:space:]' <"$dfile")"
  export DISPLAY
  rm -f "$dfile"
  echo "No display: running the panel on a private Xvfb ($DISPLAY)."
fi

# "-m" (before any "-M") starts the panel hidden, in the tray only.
show=1
for argument in "$@"; do
  case $argument in
    '') break ;;
    -m) show=0; break ;;
    -M) break ;;
  esac
done

"$exe" "$@" &
panel_pid=$!

# Wait for the window "TESSARIL" to be mapped (shown on the screen).
window=
for _ in $(seq 1 40); do
  kill -0 "$panel_pid" 2>/dev/null || break
  window=$(xdotool search --onlyvisible --name '^TESSARIL$' 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  sleep 0.25
done
sleep 3   # let it start up and paint
if ! kill -0 "$panel_pid" 2>/dev/null; then
  wait "$panel_pid" && rc=0 || rc=$?
  panel_pid=
  echo "The panel ended early (exit code $rc)."
  exit "$rc"
fi
# Still mapped after the start-up (a window that showed and went again, or
# never showed, is a failure here: the panel is not on the screen).
if [ -n "$window" ] && ! xwininfo -id "$window" 2>/dev/null | grep -q 'Map State: IsViewable'; then
  window=
fi

if [ "$private" = 1 ]; then
  "$import" -window root "$shot"
elif [ -n "$window" ]; then
  "$import" -window "$window" "$shot" || true
fi
[ -f "$shot" ] && echo "Screenshot: $shot"
if [ "$show" = 0 ]; then
  echo "The panel runs hidden (-m): no window is shown${window:+, yet window $window is}."
elif [ -z "$window" ]; then
  echo "The panel runs, but its window \"TESSARIL\" is not shown on $DISPLAY." >&2
  exit 1   # cleanup stops the panel (and the Xvfb)
else
  echo "The panel's window \"TESSARIL\" is shown on $DISPLAY (window $window)."
fi

if [ "$private" = 1 ]; then
  exit 0   # cleanup stops the panel and the Xvfb
fi
if [ "$seconds" = 0 ]; then
  echo "The panel runs on $DISPLAY until it quits (its tray menu, or Ctrl+C here)."
  wait "$panel_pid" || true
  panel_pid=
else
  echo "The panel runs on $DISPLAY for ${seconds} s (--seconds 0: until it quits)."
  for _ in $(seq 1 "$seconds"); do
    kill -0 "$panel_pid" 2>/dev/null || { panel_pid=; break; }
    sleep 1
  done
fi
