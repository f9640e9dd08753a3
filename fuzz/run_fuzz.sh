#!/usr/bin/env bash
# run_fuzz.sh TARGET SEEDS WORK SECONDS [libFuzzer options...]
# Runs a fuzz target for SECONDS from its seeds: new inputs go
# to WORK (emptied first), the seeds are read from SEEDS. A crash, a leak, a
# sanitizer report or a time-out makes it fail; the input that did it lands
# in WORK/crash-* (and the command to reproduce it is printed).
set -euo pipefail
target=$1 seeds=$2 work=$3 seconds=$4
shift 4
rm -rf "$work"
mkdir -p "$work/corpus"
status=0
"$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -max_len=4096 \
  -print_final_stats=1 -artifact_prefix="$work/" "$@" "$work/corpus" "$seeds" || status=$?
if [ "$status" -ne 0 ]; then
  for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -e "$crash" ] && echo "reproduce: $target $crash"
  done
fi
exit "$status"
