#!/usr/bin/env bash
# The one test command: installs what is needed, builds and runs every test.
#   1. host (Debug, ASan+UBSan): build, all tests;
#   2. host-tsan: build, the tests labelled tsan;
#   3. host32 (i686, ASan+UBSan): the stand-in, the 32-bit driver and their
#      tests as a 32-bit program, with the pointer width and structure sizes
#      of the shipped Lumbrel.dll;
#   4. fuzz (clang, libFuzzer with ASan+UBSan): each fuzz target of the
#      driver's outside input runs briefly on its seed corpus (labelled fuzz;
#      TESSARIL_FUZZ_SECONDS sets how long, default 20; tools/fuzz.sh runs
#      them for longer);
#   5. win32 and win64 (mingw-w64): build, then their tests under Wine on a
#      private Xvfb (labelled wine), including TESSARIL.exe showing its window.
# Every stage runs even when an earlier one failed; the exit status is non-zero
# if anything failed. TESSARIL_JOBS sets the parallelism (default: all cores).
# The Wine screenshot lands in build/win32/artifacts/tessaril-wine.png.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${TESSARIL_JOBS:-$(nproc)}
wine_state=$root/build/wine
failed=()
started=$(date +%s)

say() { printf '\n=== %s (%ds)\n' "$*" "$(( $(date +%s) - started ))"; }

stop_wine() { bash "$root/tools/wine/stop.sh" "$wine_state" >/dev/null 2>&1 || true; }
trap stop_wine EXIT
trap 'exit 130' INT TERM

say "installing dependencies"
bash tools/install-deps.sh

# One private X server (and the Wine prefix) for every stage: host GUI tests
# get a display too, and nothing opens on the user's screen.
say "starting Xvfb and a fresh Wine prefix"
if env_file=$(bash tools/wine/start.sh "$wine_state"); then
  # shellcheck source=/dev/null
  source "$env_file"
  echo "DISPLAY=$DISPLAY WINEPREFIX=$WINEPREFIX"
else
  failed+=("starting Xvfb and Wine")
fi

# Some kernels cannot run 32-bit x86 programs (no IA32 emulation). There the
# 32-bit programs are still built, but their tests (the host32 stage and the
# 32-bit Windows programs under Wine) cannot start: they are left out, loudly.
runs_32bit=1
mkdir -p "$root/build"
if ! { printf 'int main(void) { return 0; }\n' | gcc -m32 -x c - -o "$root/build/probe32" 2>/dev/null \
       && "$root/build/probe32"; } 2>/dev/null; then
  runs_32bit=0
  echo "NOTE: this kernel cannot run 32-bit executables: 32-bit tests are built but not run"
fi

# stage NAME CONFIGURE_PRESET CTEST_ARGS...: configure, build, test.
# With run_tests=0 the stage configures and builds only.
configure_args=()
run_tests=1
stage() {
  local name=$1 preset=$2
  shift 2
  say "$name: configure"
  cmake --preset "$preset" "${configure_args[@]}" >"$root/build/$preset.configure.log" 2>&1 \
    || { cat "$root/build/$preset.configure.log"; failed+=("$name: configure"); return; }
  say "$name: build"
  # Keep going past a broken unit, and run whatever tests were built: one
  # failure should not hide the others.
  cmake --build --preset "$preset" -j "$jobs" -- -k 0 || failed+=("$name: build")
  if [ "$run_tests" = 0 ]; then
    say "$name: tests NOT RUN (32-bit executables cannot start on this kernel)"
    return
  fi
  say "$name: tests"
  ctest --test-dir "$root/build/$preset" --output-on-failure -j "$jobs" "$@" || failed+=("$name: tests")
}

mkdir -p build
stage host host
stage host-tsan host-tsan -L tsan --no-tests=ignore
run_tests=$runs_32bit stage host32 host32
configure_args=(-DTESSARIL_FUZZ_SECONDS="${TESSARIL_FUZZ_SECONDS:-20}")
stage fuzz fuzz -L fuzz
configure_args=()
run_tests=$runs_32bit stage win32 win32 -L wine
stage win64 win64 -L wine

stop_wine
say "done"
if [ -f build/win32/artifacts/tessaril-wine.png ]; then
  echo "Wine screenshot: $root/build/win32/artifacts/tessaril-wine.png"
fi
if [ "${#failed[@]}" -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "All stages passed."
