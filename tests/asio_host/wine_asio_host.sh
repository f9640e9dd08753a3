#!/usr/bin/env bash
# The cross-built test ASIO host under Wine: registers the driver DLL in the
# test prefix with regsvr32, finds it as hosts do (its CLSID under
# HKLM\SOFTWARE\ASIO, then CoCreateInstance) and runs Wine's road without a
# device: the software clock. Unregisters the DLL again at the end.
#   wine_asio_host.sh WINE HOST_EXE DRIVER_DLL DRIVER_NAME
# $WINE, when set, is used in place of the first argument.
set -uo pipefail
wine=${WINE:-$1}
host=$2
dll=$3
name=$4

dll_path=$("$wine" winepath -w "$dll" 2>/dev/null | tr -d '\r')
[ -n "$dll_path" ] || { echo "winepath gave no path for $dll"; exit 1; }
"$wine" regsvr32 /s "$dll_path" </dev/null >/dev/null 2>&1
trap '"$wine" regsvr32 /u /s "$dll_path" </dev/null >/dev/null 2>&1 || true' EXIT

out=$(timeout 180 "$wine" "$host" --driver "$name" --seconds 3 --buffer-size 1024 --out-of-order </dev/null 2>&1 | tr -d '\r')
status=$?
echo "$out"

failed=0
value() {   # KEY: the first value reported under it
  awk -v k="$1" 'index($0, k ": ") == 1 { print substr($0, length(k) + 3); exit }' <<<"$out"
}
expect() {   # KEY VALUE
  if ! grep -Fqx -- "$1: $2" <<<"$out"; then
    echo "EXPECTED \"$1: $2\", got \"$1: $(value "$1")\""
    failed=1
  fi
}
between() {   # KEY LOW HIGH
  local v
  v=$(value "$1")
  if [ -z "$v" ] || ! awk -v v="$v" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v + 0 >= lo && v + 0 <= hi) }'; then
    echo "EXPECTED $1 between $2 and $3, got \"$v\""
    failed=1
  fi
}

[ "$status" -eq 0 ] || { echo "the host ended with status $status"; failed=1; }
expect result ok
expect driver.registry_name "$name"
expect init 1
expect driver.name "$name"
expect driver.version 2
expect channels.inputs 2
expect channels.outputs 2
expect input.0.name "Not Connected 1"
expect input.1.name "Not Connected 2"
expect output.0.name "Not Connected 1"
expect output.1.name "Not Connected 2"
expect input.0.type 18
expect latency.input 256
expect latency.output 256
expect buffer.min 64
expect buffer.max 2048
expect buffer.preferred 256
expect buffer.granularity 8
expect rate.current 44100.000
expect clocks.count 1
expect clock.0.name Default
expect clock.0.current 1
expect create_buffers ASE_OK
expect start ASE_OK
expect stop ASE_OK
expect dispose_buffers ASE_OK
expect release 0
expect unload ok
expect switches.index_errors 0
expect position.irregular 0
expect stack.mismatches 0
expect reset_requests 0
# The software clock's period: 1024 * 1000 / 44100 = 23 ms, longer on a busy
# machine, never much shorter.
if grep -Fqx "host.stack_check: on" <<<"$out"; then
  between stack.checked_calls 1 1000000000
fi
between interval.p50_ms 20 80
between switches 30 140
exit $failed
