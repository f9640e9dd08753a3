#!/usr/bin/env bash
# Installs what the host build, the Windows cross builds and the Wine tests need
# on a Debian 12 machine (run as root). Safe to run again: when everything is
# in place it changes nothing and asks the network for nothing.
#   tools/install-deps.sh              everything
#   tools/install-deps.sh --host-only  no Wine (the host build and the panel)
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

want_wine=1
[ "${1:-}" = "--host-only" ] && want_wine=0

if [ "$(id -u)" != 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo -E bash "$0" "$@"
  fi
  echo "install-deps: run as root (or install sudo)" >&2
  exit 1
fi

need_update=0

# Source packages (libpng, libjpeg-turbo for the mingw build) come from the
# machine's own apt sources: derive deb-src entries from them.
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      > /etc/apt/sources.list.d/tessaril-src.sources
  elif [ -f /etc/apt/sources.list ]; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/tessaril-src.list
  fi
  need_update=1
fi

if [ "$want_wine" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  need_update=1
fi

pkgs=(
  build-essential cmake ninja-build pkg-config dpkg-dev patch git python3
  g++-multilib
  juce-modules-source
  zlib1g-dev libpng-dev libjpeg-dev libfreetype-dev
  libx11-dev libxrandr-dev libxinerama-dev libxext-dev libxcursor-dev libxrender-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the resamplers bench/conversion_bench compares with (never linked into the driver)
  libspeexdsp-dev libsamplerate0-dev libsoxr-dev
  # the fuzz targets (preset fuzz): clang with libFuzzer and its sanitizers
  clang libclang-rt-dev
  xvfb xdotool x11-utils imagemagick
  mingw-w64 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
)
if [ "$want_wine" = 1 ]; then
  pkgs+=(wine wine32:i386 wine64 libgl1:i386 libgl1-mesa-dri:i386 libglx-mesa0:i386)
fi

missing=()
for p in "${pkgs[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
# Source package lists are needed by the mingw build (apt-get source).
if ! apt-cache showsrc libjpeg-turbo 2>/dev/null | grep -q '^Package:'; then
  need_update=1
fi

if [ "${#missing[@]}" -gt 0 ] || [ "$need_update" = 1 ]; then
  apt-get update -qq
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  # juce-modules-source's own dependencies (GTK/WebKit headers) come as Depends.
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A kernel that refuses 32-bit programs runs the 32-bit tests under qemu's
# user-mode emulator (tools/emu32.sh). It must be version 8 or later: 7.2
# (Debian 12's own) ignores MAP_FIXED_NOREPLACE, so 32-bit Wine cannot map its
# shared user data, and it trips ASan's shadow checks. Debian 12 has a newer
# one in its backports suite, fetched from the archive the machine already
# uses for its release. TESSARIL_32BIT=emulated asks for the emulator even
# where the kernel runs 32-bit programs itself.
qemu_new_enough() {
  local v
  v=$(qemu-i386 --version 2>/dev/null | sed -n '1s/.*version \([0-9][0-9]*\)\..*/\1/p')
  [ -n "$v" ] && [ "$v" -ge 8 ]
}
# The first "deb" entry of the machine's apt sources for SUITE: "URI KEYRING".
archive_for_suite() {
  local suite=$1 f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    case $f in */tessaril-*) continue ;; esac
    awk -v suite="$suite" '
      function flush() {
        if (deb && has && uri != "") { print uri, (key == "" ? "-" : key); found = 1; exit }
        deb = 0; has = 0; uri = ""; key = ""
      }
      /^[[:space:]]*$/ { flush(); next }
      /^[[:space:]]*#/ { next }
      /^Types:/ { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) has = 1 }
      /^URIs:/ { uri = $2 }
      /^Signed-By:/ { key = $2 }
      END { if (!found) flush() }' "$f" | head -n1 | grep . && return 0
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    case $f in */tessaril-*) continue ;; esac
    # deb [options] URI SUITE COMPONENTS...
    sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\)[[:space:]]\+\([^[:space:]]\+\).*/\2 \3/p' "$f" \
      | awk -v suite="$suite" '$2 == suite { print $1, "-"; exit }' | grep . && return 0
  done
  return 1
}
way32=$(bash "$(dirname "$0")/native32.sh")
if { [ "$way32" = refused ] || [ "${TESSARIL_32BIT:-auto}" = emulated ]; } && ! qemu_new_enough; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  candidate=$(apt-cache policy qemu-user 2>/dev/null | sed -n 's/^ *Candidate: \(.*\)/\1/p')
  major=$(sed -n 's/^\([0-9]*:\)\?\([0-9][0-9]*\)\..*/\2/p' <<<"$candidate")
  if [ -n "$major" ] && [ "$major" -ge 8 ]; then
    apt-get install -y -qq --no-install-recommends qemu-user >/dev/null
  else
    backports=$codename-backports
    if ! apt-cache policy 2>/dev/null | grep -q " $backports/"; then
      read -r uri keyring < <(archive_for_suite "$codename") \
        || { echo "install-deps: no apt source for $codename to take $backports from" >&2; exit 1; }
      {
        echo "Types: deb"
        echo "URIs: $uri"
        echo "Suites: $backports"
        echo "Components: main"
        [ "$keyring" = - ] || echo "Signed-By: $keyring"
      } > /etc/apt/sources.list.d/tessaril-backports.sources
      apt-get update -qq
    fi
    echo "install-deps: installing qemu-user from $backports (32-bit programs run emulated here)"
    apt-get install -y -qq --no-install-recommends "qemu-user/$backports" >/dev/null
  fi
  qemu_new_enough || { echo "install-deps: qemu-i386 8 or later is needed: $(qemu-i386 --version 2>&1 | head -n1)" >&2; exit 1; }
fi
echo "install-deps: all packages present"
