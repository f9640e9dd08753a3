#!/usr/bin/env bash
# Installs what the host build, the Windows cross builds and the Wine tests need
# on a Debian 12 machine (run as root). Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

want_wine=1
[ "${1:-}" = "--host-only" ] && want_wine=0

# Source packages (libpng, libjpeg-turbo for the mingw build) come from the
# machine's own apt sources: derive deb-src entries from them.
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      > /etc/apt/sources.list.d/tessaril-src.sources
  elif [ -f /etc/apt/sources.list ]; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/tessaril-src.list
  fi
fi

if [ "$want_wine" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi

apt-get update -qq

pkgs=(
  build-essential cmake ninja-build pkg-config dpkg-dev git
  juce-modules-source
  zlib1g-dev libpng-dev libjpeg-dev libfreetype-dev
  libx11-dev libxrandr-dev libxinerama-dev libxext-dev libxcursor-dev libxrender-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xdotool x11-utils imagemagick
  mingw-w64 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
)
if [ "$want_wine" = 1 ]; then
  pkgs+=(wine wine32 wine64 libgl1:i386 libgl1-mesa-dri:i386 libglx-mesa0:i386)
fi
apt-get install -y -qq --no-install-recommends "${pkgs[@]}" >/dev/null
# juce-modules-source's own dependencies (GTK/WebKit headers) come as Depends.
