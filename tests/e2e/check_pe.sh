#!/usr/bin/env bash
# Checks a Windows binary of this build with objdump: its file format, that it
# is a GUI program or a DLL, the names it exports, and that it needs no
# mingw runtime DLL (the runtime is linked in).
#   check_pe.sh OBJDUMP FILE FORMAT gui|dll [EXPORT...]
set -uo pipefail
objdump=$1 file=$2 format=$3 kind=$4
shift 4
fail=0
bad() { echo "FAIL: $*"; fail=1; }

header=$("$objdump" -f "$file") || { echo "FAIL: objdump -f $file"; exit 1; }
private=$("$objdump" -p "$file") || { echo "FAIL: objdump -p $file"; exit 1; }
grep -q "file format $format\$" <<<"$header" || bad "$file is not $format: $(grep 'file format' <<<"$header")"
case $kind in
  gui) grep -Eq '^Subsystem[[:space:]]+0+2[[:space:]]+\(Windows GUI\)' <<<"$private" || bad "not a Windows GUI program" ;;
  dll) grep -q '^[[:space:]]*DLL$' <<<"$private" || bad "not a DLL" ;;
esac
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$private")
for name in "$@"; do
  grep -Eq "\] ${name}\$" <<<"$exports" || bad "does not export $name"
done
runtime=$(grep -Ei 'DLL Name: (libstdc\+\+|libgcc|libwinpthread)' <<<"$private")
[ -z "$runtime" ] || bad "needs a mingw runtime DLL: $runtime"
[ "$fail" = 0 ] && echo "$file: $format, $kind${*:+, exports $*}"
exit "$fail"
