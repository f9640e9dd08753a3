#!/usr/bin/env bash
# Longer fuzz runs of the driver's outside input (the fuzz preset's targets).
#   tools/fuzz.sh [SECONDS] [TARGET...]
# SECONDS per target (default 600); TARGETs by name (config_block_fuzz32,
# ks_device_fuzz64 ...; default: all). Each run starts from the checked-in
# seeds and keeps what it found in build/fuzz/long/<target>/corpus, so a
# second run goes on from there; crashes land in build/fuzz/long/<target>/
# with the command that reproduces them. TESSARIL_FUZZ_JOBS runs that many
# targets at once (default: half the cores). Prints, per target, the
# executions, the coverage (edges and features) and the corpus size.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-600}
shift || true
jobs=${TESSARIL_FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}

cmake --preset fuzz >build/fuzz.configure.log 2>&1 || { cat build/fuzz.configure.log; exit 1; }
cmake --build --preset fuzz -j "$(nproc)"

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for t in build/fuzz/fuzz/*_fuzz32 build/fuzz/fuzz/*_fuzz64; do
    targets+=("$(basename "$t")")
  done
fi

run_one() {
  local name=$1 seeds work
  seeds=$root/fuzz/corpus/${name%_fuzz*}
  work=$root/build/fuzz/long/$name
  mkdir -p "$work/corpus"
  local status=0
  "$root/build/fuzz/fuzz/$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds" >"$work/log" 2>&1 || status=$?
  local done_line execs cov
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" | tail -1 || true)
  execs=$(grep -E '^stat::number_of_executed_units' "$work/log" | awk '{print $2}' || true)
  cov=$(echo "$done_line" | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[^ ]+' || true)
  if [ "$status" -eq 0 ]; then
    printf '%-28s ok     %10s executions  %s\n' "$name" "${execs:-?}" "$cov"
  else
    printf '%-28s FAILED (see %s/log)\n' "$name" "$work"
    for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      [ -e "$crash" ] && echo "  reproduce: build/fuzz/fuzz/$name $crash"
    done
  fi
  return "$status"
}
export -f run_one
export root seconds

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
