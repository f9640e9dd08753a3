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
echo "install-deps: all packages present"
