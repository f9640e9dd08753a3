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
#
# The 32-bit programs (the host32 tests, and the win32 tests, which Wine runs
# in 32-bit processes) run natively where the kernel allows. Where it refuses
# 32-bit programs (no IA32 emulation) they run under qemu's user-mode
# emulator: both stages run inside tools/emu32.sh (a private namespace with
# qemu-i386 registered for i386 programs), with their own Xvfb and Wine prefix
# started in there. Emulation is several times slower, so those stages get
# their test TIMEOUTs multiplied by TESSARIL_EMULATED_TIMEOUT_SCALE (default
# 6) and their heaviest tests split into shares that run side by side, and
# LeakSanitizer is off in them (it hangs at exit under qemu), and the fault
# sweep fails a seeded sample of its call sites, one in four by default
# (TESSARIL_FAULT_SWEEP_SAMPLE=1/N@SEED; the host stage fails them all in the
# same 32-bit flavour); the run says
# so, and names the one case that cannot run under qemu. TESSARIL_32BIT=native|emulated overrides the detection
# (emulated also works on a kernel that runs 32-bit programs itself).
#
# Time: CI gives the command 90 minutes. Every stage's configure, build and
# tests end by a deadline counted from the run's start: all stages by
# TESSARIL_TIME_BUDGET seconds after it (default 4800, 80 minutes), each
# stage leaving TESSARIL_STAGE_RESERVE seconds (default 240) for every stage
# after it. A test still running at its stage's deadline is stopped (ctest
# --stop-time) and reported as timed out, the tests not started by then are
# listed, and the run ends with its summary as always.
# The summary also tells, per stage, which vector loops (the AVX2 and AVX-512
# conversion and resampler loops) the tests ran and which this processor
# (or the emulator) lacks: those tests skip them and still pass.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${TESSARIL_JOBS:-$(nproc)}
wine_state=$root/build/wine
failed=()
started=${TESSARIL_STARTED:-$(date +%s)}
budget=${TESSARIL_TIME_BUDGET:-4800}
reserve=${TESSARIL_STAGE_RESERVE:-240}
deadline=$(( started + budget ))
# The stages in the order they run (the emulated run gets it from the outer one).
read -r -a plan <<<"${TESSARIL_STAGE_PLAN:-host host-tsan host32 fuzz win32 win64}"
# What the summary at the end tells, stage by stage (shared with the emulated run).
summary_file=${TESSARIL_SUMMARY_FILE:-$root/build/test-all.summary}
stage_note=
timeout_scale=1
heavy_shares=1

say() { printf '\n=== %s (%ds)\n' "$*" "$(( $(date +%s) - started ))"; }

# The time by which stage NAME must be done: the run's deadline less a
# reserve for every stage after it.
stage_deadline() {
  local i later=0
  for i in "${!plan[@]}"; do
    if [ "${plan[$i]}" = "$1" ]; then later=$(( ${#plan[@]} - i - 1 )); fi
  done
  echo $(( deadline - later * reserve ))
}

# bounded UNTIL COMMAND...: runs COMMAND, stopped at UNTIL (exit status 124).
bounded() {
  local left=$(( $1 - $(date +%s) )) rc=0
  shift
  [ "$left" -gt 0 ] || return 124
  timeout -k 30 "$left" "$@" || rc=$?
  # 137: killed 30 s after the stop it did not heed.
  if [ "$rc" = 137 ]; then rc=124; fi
  return "$rc"
}

# run_tests NAME BUILD_DIR UNTIL CTEST_ARGS...: the stage's tests, stopped at
# UNTIL; what hung or could not run, and the vector loops the tests ran, go
# to the summary.
run_tests() {
  local name=$1 dir=$2 until=$3 log zone stop
  shift 3
  log=$dir.ctest.log
  if [ $(( until - $(date +%s) )) -lt 60 ]; then
    failed+=("$name: tests NOT RUN (out of time)")
    echo "time|$name$stage_note: tests NOT RUN: the stage's time was up" >>"$summary_file"
    return
  fi
  # ctest takes the stop time as a time of day in its local time zone (one
  # already past means tomorrow): it gets a zone in which the run started in
  # the first hour of the day, so the deadline falls on the same day. The
  # project reads no local time.
  zone="TST+$(date -u -d "@$started" +%-H)"
  stop=$(TZ=$zone date -d "@$until" +%H:%M:%S)
  TZ=$zone ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --stop-time "$stop" "$@" 2>&1 \
    | tee "$log" || failed+=("$name: tests")
  local hung
  hung=$(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .*\*\*\*Timeout.*/\1/p' "$log" | tr '\n' ' ')
  if [ -n "$hung" ]; then
    echo "time|$name$stage_note: TIMED OUT (hung, or still running at the stage's deadline): $hung" >>"$summary_file"
  fi
  if grep -q 'The stop time has been passed' "$log"; then
    local all started_tests not_run
    all=$(ctest --test-dir "$dir" -N "$@" | sed -n 's/^ *Test *#[0-9]*: \(.*\)$/\1/p' | sort)
    started_tests=$(sed -n 's/^ *Start *[0-9]*: \(.*\)$/\1/p' "$log" | sort)
    not_run=$(comm -23 <(echo "$all") <(echo "$started_tests") | tr '\n' ' ')
    failed+=("$name: tests stopped at the stage's deadline")
    echo "time|$name$stage_note: NOT RUN (the stage's time was up): ${not_run:-none}" >>"$summary_file"
  fi
  vector_loops "$name$stage_note" "$dir/Testing/Temporary/LastTest.log"
}

# vector_loops STAGE LOG: which vector loop sets the stage's tests ran
# ("[vector loops] AVX2=run AVX-512=absent" lines, conversion_fixture.h).
vector_loops() {
  local set words text=()
  words=$(grep -ao '\[vector loops\].*' "$2" 2>/dev/null | tr -d '\r' | tr ' ' '\n' | grep '=' | sort -u || true)
  for set in AVX2 AVX-512; do
    if grep -qx "$set=run" <<<"$words"; then
      text+=("$set ran")
    elif grep -qx "$set=absent" <<<"$words"; then
      text+=("$set NOT RUN (not on this processor)")
    fi
  done
  [ "${#text[@]}" -gt 0 ] || text=("no test of the vector loops in this stage")
  local IFS=,
  echo "vector|$1: ${text[*]}" | sed 's/,/, /g' >>"$summary_file"
}

stop_wine() { bash "$root/tools/wine/stop.sh" "$wine_state" >/dev/null 2>&1 || true; }
trap stop_wine EXIT
trap 'exit 130' INT TERM

start_wine() {
  say "starting Xvfb and a fresh Wine prefix${1:+ ($1)}"
  if env_file=$(bash tools/wine/start.sh "$wine_state"); then
    # shellcheck source=/dev/null
    source "$env_file"
    echo "DISPLAY=$DISPLAY WINEPREFIX=$WINEPREFIX"
  else
    failed+=("starting Xvfb and Wine${1:+ ($1)}")
  fi
}

# stage NAME CONFIGURE_PRESET CTEST_ARGS...: configure, build, test.
configure_args=()
build_also=()
stage() {
  local name=$1 preset=$2 until rc
  shift 2
  until=$(stage_deadline "$name")
  say "$name: configure"
  rc=0
  bounded "$until" cmake --preset "$preset" "${configure_args[@]}" -DTESSARIL_TEST_TIMEOUT_SCALE="$timeout_scale" \
    -DTESSARIL_HEAVY_TEST_SHARES="$heavy_shares" \
    >"$root/build/$preset.configure.log" 2>&1 || rc=$?
  if [ "$rc" = 124 ]; then
    failed+=("$name: configure (out of time)")
    echo "time|$name$stage_note: configure stopped, nothing built or run: the stage's time was up" >>"$summary_file"
    return
  fi
  [ "$rc" = 0 ] || { cat "$root/build/$preset.configure.log"; failed+=("$name: configure"); return; }
  say "$name: build"
  # Only what the stage's tests run (tools/test-targets.py: the programs,
  # modules and tools their commands name, with what those depend on), plus
  # build_also; everything when no test is selected. Keep going past a broken
  # unit, and run whatever tests were built: one failure should not hide the
  # others.
  local list targets=()
  list=$(python3 "$root/tools/test-targets.py" "$root/build/$preset" "$@") \
    || { list=; failed+=("$name: listing the tests' targets"); }
  if [ -n "$list" ]; then mapfile -t targets <<< "$list"; else targets=(all); fi
  rc=0
  bounded "$until" cmake --build --preset "$preset" -j "$jobs" --target "${targets[@]}" "${build_also[@]}" -- -k 0 \
    || rc=$?
  if [ "$rc" = 124 ]; then
    failed+=("$name: build (out of time)")
    echo "time|$name$stage_note: build stopped: the stage's time was up" >>"$summary_file"
  elif [ "$rc" != 0 ]; then
    failed+=("$name: build")
  fi
  say "$name: tests"
  run_tests "$name" "$root/build/$preset" "$until" "$@"
}

win32_gtest_filter=
stages_32bit() {
  stage host32 host32
  if [ -n "$win32_gtest_filter" ]; then
    GTEST_FILTER=$win32_gtest_filter stage win32 win32 -L wine
  else
    stage win32 win32 -L wine
  fi
}

# Inside tools/emu32.sh: the 32-bit stages under the emulator, with their own
# Xvfb and Wine prefix (whose 32-bit processes must start in here too). The
# failures go back to the outer run through a file.
if [ "${1:-}" = --emulated-32bit-stages ]; then
  failures_file=$2
  wine_state=$root/build/wine32
  timeout_scale=${TESSARIL_EMULATED_TIMEOUT_SCALE:-6}
  heavy_shares=$(( jobs > 2 ? jobs : 2 ))
  export ASAN_OPTIONS=detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}
  # qemu 10.0 hands 32-bit Wine every page fault as an illegal instruction
  # (its signal frame carries no trap number), so no structured exception
  # handler of a 32-bit Windows program can catch an access fault there.
  win32_gtest_filter=-Strings.LstrlenOfNoStringIsZero
  echo "NOT RUN under emulation: Strings.LstrlenOfNoStringIsZero (win32 platform_system_test):" \
       "lstrlenA(NULL) relies on Windows catching the access fault, which 32-bit Wine cannot do under qemu"
  stage_note=" (emulated)"
  echo "under emulation: the fault sweep and the brief soak run in $heavy_shares shares side by side" \
       "(the sweep's several-outcomes check across all shares: asio_driver_fault_sweep_test32_outcomes," \
       "not made when only a sample of the call sites is failed)," \
       "test TIMEOUTs x$timeout_scale (at most 2700 s), LeakSanitizer off"
  # The fault sweep fails a seeded sample of its call sites here; the host
  # stage fails every site of the same 32-bit flavour natively. A failure
  # replays with the printed value (tests/platform/fault_sweep_sample.h).
  export FAULT_SWEEP_SAMPLE=${TESSARIL_FAULT_SWEEP_SAMPLE:-1/4@$started}
  echo "under emulation: the fault sweep fails a sample of its call sites, FAULT_SWEEP_SAMPLE=$FAULT_SWEEP_SAMPLE" \
       "(TESSARIL_FAULT_SWEEP_SAMPLE=$FAULT_SWEEP_SAMPLE replays it; 1/1 fails every site)"
  way=$(bash tools/native32.sh "$root/build")
  if [ "$way" != binfmt ]; then
    echo "the emulator is not registered for 32-bit programs here ($way)" >&2
    failed+=("registering qemu-i386")
  else
    start_wine "32-bit, emulated"
    stages_32bit
    stop_wine
  fi
  if [ "${#failed[@]}" -gt 0 ]; then printf '%s\n' "${failed[@]}" > "$failures_file"; fi
  exit 0
fi

mkdir -p "$root/build"
: >"$summary_file"
say "installing dependencies"
bash tools/install-deps.sh

# One private X server (and the Wine prefix) for every stage: host GUI tests
# get a display too, and nothing opens on the user's screen.
start_wine

# How 32-bit programs run here (tools/native32.sh).
mkdir -p "$root/build"
way32=$(bash tools/native32.sh "$root/build")
case ${TESSARIL_32BIT:-auto} in
  native) run32=native ;;
  emulated) run32=emulated ;;
  *) if [ "$way32" = native ]; then run32=native; else run32=emulated; fi ;;
esac
if [ "$run32" = emulated ]; then plan=(host host-tsan host32 win32 fuzz win64); fi
echo "time: every stage done $(( budget / 60 )) minutes after the start at the latest," \
     "each leaving $(( reserve / 60 )) minutes to every stage after it"
emulated_scale=${TESSARIL_EMULATED_TIMEOUT_SCALE:-6}
if [ "$run32" = native ]; then
  echo "32-bit programs: native (the kernel runs them)"
else
  echo "32-bit programs: EMULATED with $(qemu-i386 --version 2>/dev/null | head -n1)" \
       "(this kernel: $way32${TESSARIL_32BIT:+, TESSARIL_32BIT=$TESSARIL_32BIT});" \
       "host32 and win32 test TIMEOUTs x$emulated_scale, LeakSanitizer off in them"
fi

# The benchmarks run from an optimised build (README); this stage only
# compiles them, against the installed benchmark library.
build_also=(benchmarks)
stage host host
build_also=()
stage host-tsan host-tsan -L tsan
if [ "$run32" = native ]; then
  stage host32 host32
else
  say "host32 and win32: under qemu (tools/emu32.sh)"
  failures_file=$root/build/emulated-32bit.failed
  rm -f "$failures_file"
  TESSARIL_STARTED=$started TESSARIL_JOBS=$jobs TESSARIL_EMULATED_TIMEOUT_SCALE=$emulated_scale \
    TESSARIL_TIME_BUDGET=$budget TESSARIL_STAGE_RESERVE=$reserve TESSARIL_STAGE_PLAN="${plan[*]}" \
    TESSARIL_SUMMARY_FILE=$summary_file \
    bash tools/emu32.sh bash tools/test-all.sh --emulated-32bit-stages "$failures_file" \
    || failed+=("host32 and win32 under qemu")
  if [ -s "$failures_file" ]; then mapfile -t -O "${#failed[@]}" failed < "$failures_file"; fi
fi
configure_args=(-DTESSARIL_FUZZ_SECONDS="${TESSARIL_FUZZ_SECONDS:-20}")
stage fuzz fuzz -L fuzz
configure_args=()
if [ "$run32" = native ]; then
  stage win32 win32 -L wine
fi
stage win64 win64 -L wine

stop_wine
say "done (32-bit programs: $run32)"
if [ -f build/win32/artifacts/tessaril-wine.png ]; then
  echo "Wine screenshot: $root/build/win32/artifacts/tessaril-wine.png"
fi
echo "vector loops (the AVX2 and AVX-512 conversion and resampler loops), by stage:"
sed -n 's/^vector|/  /p' "$summary_file"
if grep -q '^time|' "$summary_file"; then
  echo "time:"
  sed -n 's/^time|/  /p' "$summary_file"
fi
if [ "${#failed[@]}" -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "All stages passed."
