#!/usr/bin/env bash
# Runs a command with 32-bit x86 Linux programs started by qemu's user-mode
# emulator (qemu-i386, version 8 or later: tools/install-deps.sh installs it),
# for kernels that refuse 32-bit programs (no IA32 emulation).
#   tools/emu32.sh COMMAND [ARGS...]
# qemu-i386 is registered with binfmt_misc for i386 ELF programs (flag F: the
# emulator is opened once, at registration), so every 32-bit program the
# command starts, Wine's own 32-bit processes included, goes through it; a
# prefix on the test commands alone would miss those. The registration lives
# in a private user and mount namespace with its own binfmt_misc, so nothing
# else on the machine sees it. Where user namespaces (or binfmt_misc inside
# them) are refused, it is made machine-wide under a name of its own and
# removed again when the command ends; that needs root.
# Prints the way it registered to stderr; exits with the command's status.
set -uo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
qemu=$(command -v qemu-i386) || { echo "emu32: qemu-i386 is not installed (tools/install-deps.sh)" >&2; exit 1; }
qemu=$(readlink -f "$qemu")
magic='\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
binfmt=/proc/sys/fs/binfmt_misc

if [ "${TESSARIL_EMU32_GLOBAL:-0}" != 1 ] \
   && unshare --user --map-root-user --mount --fork \
        sh -c "mount -t binfmt_misc binfmt_misc $binfmt" >/dev/null 2>&1; then
  echo "emu32: qemu-i386 registered in a private user and mount namespace" >&2
  # shellcheck disable=SC2016
  exec unshare --user --map-root-user --mount --fork bash -c '
    binfmt=$1 line=$2
    shift 2
    mount -t binfmt_misc binfmt_misc "$binfmt" || exit 1
    printf "%s" "$line" > "$binfmt/register" || { echo "emu32: binfmt_misc refused the registration" >&2; exit 1; }
    exec "$@"' emu32 "$binfmt" ":qemu-i386:M::$magic:$mask:$qemu:F" "$@"
fi

# Machine-wide, for as long as the command runs.
if [ "$(id -u)" != 0 ]; then
  echo "emu32: user namespaces are refused here, and a machine-wide registration needs root" >&2
  exit 1
fi
if [ ! -e "$binfmt/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt" || { echo "emu32: cannot mount binfmt_misc" >&2; exit 1; }
fi
name=tessaril-qemu-i386
[ -e "$binfmt/$name" ] && echo -1 > "$binfmt/$name"
printf '%s' ":$name:M::$magic:$mask:$qemu:F" > "$binfmt/register" \
  || { echo "emu32: binfmt_misc refused the registration" >&2; exit 1; }
unregister() { [ -e "$binfmt/$name" ] && echo -1 > "$binfmt/$name"; }
trap unregister EXIT
trap 'exit 130' INT TERM
echo "emu32: qemu-i386 registered machine-wide as $name until the command ends" >&2
"$@"
