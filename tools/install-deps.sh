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
apt_dir=/etc/apt

# The machine's apt entries that are Debian's own archive: a URI on
# debian.org, or one whose Release file apt has read as Debian's (a mirror
# under another name). Third-party entries (their own suites, often no
# source packages) are left alone.
debian_known=$(apt-cache policy 2>/dev/null | awk '
  $1 ~ /^-?[0-9]+$/ && $2 ~ /:\/\// { uri = $2 }
  $1 == "release" && $2 ~ /(^|,)o=Debian(,|$)/ { print uri }' | sed 's:/*$::' | sort -u || true)
# shellcheck disable=SC2016
awk_is_debian='
  function is_debian(uri,   host) {
    sub(/\/+$/, "", uri)
    if (index("\n" known "\n", "\n" uri "\n")) return 1
    host = uri
    if (!sub(/^[a-z0-9+.-]+:\/\//, "", host)) return 0
    sub(/[\/:].*$/, "", host); sub(/^.*@/, "", host)
    return host == "debian.org" || host ~ /\.debian\.org$/
  }'
# The files of apt's sources, ours (tessaril-*) included or not.
apt_files() {
  local f
  for f in "$apt_dir/sources.list" "$apt_dir"/sources.list.d/*.list "$apt_dir"/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    if [ "$1" = ours-too ] || [[ $f != */tessaril-* ]]; then echo "$f"; fi
  done
}
# Debian's enabled entries, one a line: "TYPE URI SUITE KEYRING" (KEYRING a
# file, or "-").
debian_entries() {
  local f
  while read -r f; do
    case $f in
      *.sources)
        awk -v known="$debian_known" "$awk_is_debian"'
          function flush(   i, j, k, nt, nu, ns, t, u, x) {
            if (enabled) {
              nt = split(types, t, " "); nu = split(uris, u, " "); ns = split(suites, x, " ")
              for (i = 1; i <= nt; i++) for (j = 1; j <= nu; j++) for (k = 1; k <= ns; k++)
                if (is_debian(u[j])) print t[i], u[j], x[k], (key ~ /^\// ? key : "-")
            }
            types = ""; uris = ""; suites = ""; key = ""; enabled = 1
          }
          BEGIN { enabled = 1 }
          /^[[:space:]]*$/ { flush(); next }
          /^#/ { next }
          /^[^[:space:]]/ { field = tolower($1); value = $0; sub(/^[^:]*:[[:space:]]*/, "", value) }
          field == "types:" && /^[^[:space:]]/ { types = value }
          field == "uris:" && /^[^[:space:]]/ { uris = value }
          field == "suites:" && /^[^[:space:]]/ { suites = value }
          field == "signed-by:" && /^[^[:space:]]/ { key = value }
          field == "enabled:" && /^[^[:space:]]/ { enabled = (tolower(value) != "no") }
          END { flush() }' "$f" ;;
      *)
        # TYPE [OPTIONS] URI SUITE COMPONENTS...
        awk -v known="$debian_known" "$awk_is_debian"'
          $1 != "deb" && $1 != "deb-src" { next }
          {
            key = "-"; i = 2
            if ($2 ~ /^\[/) {
              for (; i <= NF; i++) {
                if ($i ~ /^\[?signed-by=/) { key = $i; sub(/^\[?signed-by=/, "", key); sub(/\]$/, "", key) }
                if ($i ~ /\]$/) { i++; break }
              }
            }
            if (i + 1 <= NF && is_debian($i)) print $1, $i, $(i + 1), (key ~ /^\// ? key : "-")
          }' "$f" ;;
    esac
  done < <(apt_files "$1")
}
# Debian's deb entries as deb-src entries, for FILE (.sources or .list)
# taken from apt's files of that format.
debian_source_entries() {
  local f
  while read -r f; do
    case $f in
      *.sources)
        # Every enabled stanza of type deb with a Debian URI, as deb-src.
        awk -v known="$debian_known" "$awk_is_debian"'
          function flush(   i, n, u, wanted) {
            n = split(uris, u, " ")
            for (i = 1; i <= n; i++) if (is_debian(u[i])) wanted = 1
            if (wanted && enabled && (" " types " ") ~ /[[:space:]]deb[[:space:]]/)
              printf "%s\n\n", stanza
            stanza = ""; uris = ""; types = ""; enabled = 1
          }
          BEGIN { enabled = 1 }
          /^[[:space:]]*$/ { flush(); next }
          /^#/ { next }
          /^[Tt]ypes:/ { types = $0; sub(/^[^:]*:/, "", types); $0 = "Types: deb-src" }
          { stanza = stanza (stanza == "" ? "" : "\n") $0 }
          /^URIs:/ || /^[Uu][Rr][Ii][Ss]:/ { uris = $0; sub(/^[^:]*:/, "", uris) }
          /^[Ee]nabled:/ { enabled = (tolower($2) != "no") }
          END { flush() }' "$f" ;;
      *)
        awk -v known="$debian_known" "$awk_is_debian"'
          $1 != "deb" { next }
          {
            i = 2
            if ($2 ~ /^\[/) for (; i <= NF; i++) if ($i ~ /\]$/) { i++; break }
            if (i <= NF && is_debian($i)) { sub(/^deb[[:space:]]/, "deb-src "); print }
          }' "$f" ;;
    esac
  done < <(apt_files mine-only | grep -e "${1##*.}\$")
}

# Source packages (libpng, libjpeg-turbo for the mingw build) come from
# Debian's archive: where the machine has no deb-src entry of Debian's,
# derive them from its Debian deb entries (in tessaril-src.sources and
# tessaril-src.list).
if ! debian_entries ours-too | grep -q '^deb-src '; then
  for format in sources list; do
    entries=$(debian_source_entries "tessaril-src.$format")
    if [ -n "$entries" ]; then
      printf '%s\n' "$entries" > "$apt_dir/sources.list.d/tessaril-src.$format"
    fi
  done
  if ! debian_entries ours-too | grep -q '^deb-src '; then
    echo "install-deps: no apt entry of Debian's archive to take source packages from" \
         "(a deb line or stanza whose URI is deb.debian.org or a mirror apt knows as Debian's)" >&2
    exit 1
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
if ! apt-cache showsrc libjpeg-turbo 2>/dev/null | grep -q '^Package:'; then
  echo "install-deps: apt finds no source package libjpeg-turbo (the mingw build needs it):" \
       "add a deb-src entry of Debian's archive (main) to apt's sources" >&2
  exit 1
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
# The first deb entry of Debian's archive for SUITE: "URI KEYRING".
archive_for_suite() {
  debian_entries mine-only | awk -v suite="$1" '$1 == "deb" && $3 == suite { print $2, $4; found = 1; exit }
                                                END { exit !found }'
}
# The 32-bit stages run emulated unless the kernel runs 32-bit programs
# itself and no emulator is registered for them: an emulator the machine
# registered (binfmt, e.g. Debian 12's own qemu 7.2) sends them there too.
way32=$(bash "$(dirname "$0")/native32.sh")
if { [ "$way32" != native ] || [ "${TESSARIL_32BIT:-auto}" = emulated ]; } && ! qemu_new_enough; then
  echo "install-deps: 32-bit programs run emulated here ($way32), under qemu-i386 8 or later:" \
       "now $(qemu-i386 --version 2>/dev/null | head -n1 || true)"
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  candidate=$(apt-cache policy qemu-user 2>/dev/null | sed -n 's/^ *Candidate: \(.*\)/\1/p')
  major=$(sed -n 's/^\([0-9]*:\)\?\([0-9][0-9]*\)\..*/\2/p' <<<"$candidate")
  # A newer qemu-user breaks the older packages that register it with
  # binfmt_misc: those installed come along from the same suite.
  along=()
  for p in qemu-user-static qemu-user-binfmt; do
    if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)" = installed ]; then along+=("$p"); fi
  done
  if [ -n "$major" ] && [ "$major" -ge 8 ]; then
    apt-get install -y -qq --no-install-recommends qemu-user "${along[@]}" >/dev/null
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
      } > "$apt_dir/sources.list.d/tessaril-backports.sources"
      apt-get update -qq
    fi
    echo "install-deps: installing qemu-user from $backports (32-bit programs run emulated here)"
    apt-get install -y -qq --no-install-recommends "qemu-user/$backports" "${along[@]/%//$backports}" >/dev/null
  fi
  qemu_new_enough || {
    echo "install-deps: the 32-bit stages cannot run: they run emulated here ($way32), and need qemu-i386 8" \
         "or later (7.2 cannot map 32-bit Wine's shared user data and trips ASan), but this is" \
         "$(qemu-i386 --version 2>&1 | head -n1)" >&2
    exit 1
  }
fi
echo "install-deps: all packages present"
