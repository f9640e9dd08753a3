#!/usr/bin/env bash
# debian-source.sh PACKAGE DEST
# Fetches and unpacks Debian's source package PACKAGE (with Debian's patches
# applied) into DEST/src, from the machine's own deb-src entries
# (tools/install-deps.sh derives them). The newest version the mirror still
# serves is taken. Does nothing when DEST/src is already there.
set -euo pipefail
pkg=$1
dest=$2
[ -f "$dest/src/.unpacked" ] && exit 0
rm -rf "$dest"
mkdir -p "$dest"
cd "$dest"
versions=$(apt-cache showsrc "$pkg" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -V -r -u)
if [ -z "$versions" ]; then
  echo "debian-source: no source package $pkg; run tools/install-deps.sh (it enables deb-src and updates apt)" >&2
  exit 1
fi
# apt's downloader drops root's rights to its own user; inside a user
# namespace (tools/emu32.sh runs the 32-bit stages in one) that is refused,
# and root then downloads as itself. The files are checked against the signed
# index either way.
fetch() {
  apt-get source -qq "$pkg=$1" >fetch.log 2>&1 && return 0
  grep -q 'setgroups\|seteuid\|setegid' fetch.log || return 1
  [ "$(id -u)" = 0 ] || return 1
  rm -rf ./*/ ./*.dsc ./*.tar.* 2>/dev/null || true
  apt-get -o APT::Sandbox::User=root source -qq "$pkg=$1" >fetch.log 2>&1
}
for v in $versions; do
  if fetch "$v"; then
    dir=$(find . -mindepth 1 -maxdepth 1 -type d | head -n1)
    mv "$dir" src
    touch src/.unpacked
    exit 0
  fi
  rm -rf ./*/ ./*.dsc ./*.tar.* 2>/dev/null || true
done
echo "debian-source: could not fetch $pkg (tried: $versions)" >&2
cat fetch.log >&2
exit 1
