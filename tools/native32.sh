#!/usr/bin/env bash
# Tells how 32-bit x86 Linux programs run on this machine; prints one word:
#   native      the kernel runs them itself;
#   binfmt      the kernel refuses them, but an emulator the machine already
#               registered for i386 programs (binfmt_misc) runs them;
#   refused     they do not start at all (a kernel without IA32 emulation).
# Needs gcc with -m32 (g++-multilib). Exits 0 in every case.
#   tools/native32.sh [WORK_DIR]
set -uo pipefail
work=${1:-${TMPDIR:-/tmp}}
mkdir -p "$work"
probe=$(mktemp "$work/probe32.XXXXXX")
trap 'rm -f "$probe"' EXIT

# An enabled binfmt_misc entry for i386 ELF programs sends them to its
# interpreter (an emulator) whatever the kernel itself can do.
registered=0
if grep -qsx enabled /proc/sys/fs/binfmt_misc/status; then
  for entry in /proc/sys/fs/binfmt_misc/*; do
    case ${entry##*/} in register|status) continue ;; esac
    if grep -qsx enabled "$entry" && grep -qs '^magic 7f454c4601010100000000000000000002000300' "$entry"; then
      registered=1
    fi
  done
fi

if printf 'int main(void) { return 0; }\n' | gcc -m32 -x c - -o "$probe" 2>/dev/null \
   && "$probe" 2>/dev/null; then
  if [ "$registered" = 1 ]; then
    echo binfmt
  else
    echo native
  fi
else
  echo refused
fi
exit 0
