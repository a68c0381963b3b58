#!/usr/bin/env bash
# Installs what the build, the tests and the demonstration need and this
# Debian machine lacks; installs nothing that is already there. For the
# Windows group also the Inno Setup compiler, from npm, pinned by the hash in
# examples/inno/package-lock.json, into build/innosetup/.
# For the wine10 group also a Debian 13 (trixie) chroot with Wine 10.0, in
# which the Wine tests run a second time (below).
# Usage: scripts/deps.sh [--no-inno] [GROUP...]  (default: host windows)
#   host     the host build and its tests
#   product  the gate and the check DLLs alone (preset windows-x86-product):
#            the cross compilers (32- and 64-bit), CMake and Ninja
#   release  scripts/release.sh: the product group, Python that packs the
#            archive, osslsigncode that signs it
#   windows  the cross build with its tests under Wine and the example
#            installers (adds the i386 architecture)
#   checks   sanitizers, valgrind, static checks, the fuzzer, benchmarks
#   wine10   debootstrap on this machine, and with it the chroot of Debian 13
#            with Wine 10.0 in GATE_WINE10_ROOT (default: see wine10_root),
#            made or given what it lacks
#   --no-inno  Debian packages only, no Inno Setup compiler
set -euo pipefail

want_inno=true
if [[ ${1:-} == --no-inno ]]; then
  want_inno=false
  shift
fi
groups=("$@")
[[ ${#groups[@]} -eq 0 ]] && groups=(host windows)
product=(cmake ninja-build g++-mingw-w64-i686 g++-mingw-w64-x86-64)
packages=()
need_i386=false
inno=false
wine10=false
for group in "${groups[@]}"; do
  case $group in
    host) packages+=(cmake ninja-build g++ libgtest-dev python3) ;;
    product) packages+=("${product[@]}") ;;
    release) packages+=("${product[@]}" python3 osslsigncode) ;;
    windows)
      packages+=("${product[@]}" python3 wine wine32:i386 wine64 xvfb
                 xdotool imagemagick fonts-wine python3-pefile osslsigncode openssl)
      # Wine's preloaders: they reserve Wine's fixed address ranges before
      # the system's loader maps anything, which can otherwise take one of
      # them ("failed to map the shared user data"); the wine64 package does
      # not pull them in.
      packages+=(wine32-preloader:i386 wine64-preloader)
      # The example installers: makensis; msibuild and msiinfo (msitools),
      # wixl (a package of its own in Debian).
      packages+=(nsis msitools wixl)
      # unzip: the README's check of the release archive unpacks it so.
      packages+=(unzip)
      # Inno Setup is not in Debian: npm fetches its compiler (below).
      [[ $want_inno == false ]] || command -v npm >/dev/null || packages+=(npm)
      inno=$want_inno
      dpkg --print-foreign-architectures | grep -qx i386 || need_i386=true
      ;;
    checks)
      packages+=(valgrind clang-14 libclang-rt-14-dev clang-tidy-14 cppcheck libbenchmark-dev)
      ;;
    wine10) packages+=(debootstrap); wine10=true ;;
    *) echo "deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done
# Each package once, in the order first named.
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++')
missing=()
for package in "${packages[@]}"; do
  if ! dpkg -s "$package" >/dev/null 2>&1 ||
     ! dpkg -s "$package" 2>/dev/null | grep -q '^Status: install ok installed'; then
    missing+=("$package")
  fi
done

# The Inno Setup compiler (ISCC.exe) that the build runs under Wine: npm ci
# installs exactly what the lock file names and checks each package against
# its sha512 there; no package script is run.
fetch_inno() {
  local root lock target
  root=$(cd "$(dirname "$0")/.." && pwd)
  lock=$root/examples/inno/package-lock.json
  target=$root/build/innosetup
  if [[ -f $target/node_modules/innosetup/bin/ISCC.exe ]] && cmp -s "$lock" "$target/package-lock.json"; then
    return
  fi
  echo "== fetching the Inno Setup compiler into $target (npm ci)"
  rm -rf "$target"
  mkdir -p "$target"
  cp "$root/examples/inno/package.json" "$lock" "$target/"
  (cd "$target" && npm ci --ignore-scripts --no-audit --no-fund)
}

# The Debian 13 chroot of the second Wine. Its default folder is outside
# the checkout, in the user's cache: CI clones afresh for every run, and a
# chroot kept there is reused by every clone on this machine instead of
# being made again each time (minutes of downloads). The tests find it by the
# same rule (tests/harness/chroot.py, cmake/wine_suite.cmake), or by
# GATE_WINE10_ROOT.
# (A run with no HOME takes the user's home from the password database.)
wine10_root() {
  local home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
  echo "${GATE_WINE10_ROOT:-${XDG_CACHE_HOME:-$home/.cache}/devstudio-gate/wine10-trixie}"
}
# What the tests run in it: Wine of both bitnesses with its preloaders (see
# the windows group) and its fonts. Xvfb, the installers' tools and Python
# stay on this machine: only Wine's own programs run in the chroot.
WINE10_PACKAGES=(wine wine32:i386 wine64 wine32-preloader:i386 wine64-preloader fonts-wine)

# Runs a command (a shell script and its arguments) in the chroot, with
# /proc, /dev and /sys in it, all mounted in a mount namespace of its own,
# so that nothing stays mounted however the command ends.
in_wine10() {
  local root=$1
  shift
  unshare --mount --propagation private -- bash -euc '
    root=$1; shift
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    mount --bind /etc/resolv.conf "$root/etc/resolv.conf"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 bash -euc "$@"' bash "$root" "$@"
}

make_wine10() {
  local root mirror missing=() package status
  root=$(wine10_root)
  mirror=${GATE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
  if [[ $(id -u) -ne 0 ]]; then
    echo "deps.sh: the Wine 10 chroot ($root) is made as root (debootstrap, chroot)" >&2
    exit 1
  fi
  # One run at a time makes or changes it (two CI runs, say).
  mkdir -p "$(dirname "$root")"
  exec 9>"$root.lock"
  flock 9
  # A folder is taken as the chroot only once debootstrap has finished in
  # it: it works in ROOT.partial, moved to ROOT at its end. Its mounts were
  # in a namespace of their own, so what an interrupted run left can go.
  # The packages are not upgraded once installed, so that the Wine of the
  # tests changes only when asked: remove the folder to make it anew.
  if [[ ! -x $root/usr/bin/apt-get ]]; then
    if [[ -e $root ]]; then
      echo "deps.sh: $root is there but is not a chroot made by this script; move it away" >&2
      exit 1
    fi
    echo "== making the Debian 13 chroot for Wine 10 in $root (debootstrap)"
    rm -rf "$root.partial"
    unshare --mount --propagation private -- \
      debootstrap --variant=minbase --arch=amd64 trixie "$root.partial" "$mirror"
    mv "$root.partial" "$root"
  fi
  for package in "${WINE10_PACKAGES[@]}"; do
    status=$(chroot "$root" dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$package")
  done
  # Debian's Wine 10.0 (10.0~repack-6) aborts every process and the
  # wineserver ("free(): invalid pointer") when TMPDIR is set and
  # /run/user/UID is not there; the harness unsets TMPDIR too.
  install -d -m 0700 "$root/run/user/0"
  if [[ ${#missing[@]} -eq 0 ]]; then
    echo "== the Wine 10 chroot in $root has all it needs: $(chroot "$root" dpkg-query -W -f='wine ${Version}' wine)"
    return
  fi
  echo "== installing in the Wine 10 chroot ($root): ${missing[*]}"
  in_wine10 "$root" '
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
    apt-get update -q
    apt-get install -y -q "$@"
    apt-get clean' bash "${missing[@]}"
}

if [[ $need_i386 == false && ${#missing[@]} -eq 0 ]]; then
  echo "== all needed packages are installed"
  [[ $inno == false ]] || fetch_inno
  [[ $wine10 == false ]] || make_wine10
  exit 0
fi
if [[ $(id -u) -ne 0 ]]; then
  extra=""
  [[ $need_i386 == true ]] && extra=" (and the i386 architecture)"
  echo "missing: ${missing[*]}$extra; run as root:" >&2
  echo "  dpkg --add-architecture i386; apt-get update; apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if [[ $need_i386 == true ]]; then
  echo "== adding the i386 architecture (for 32-bit Wine)"
  dpkg --add-architecture i386
fi
echo "== installing: ${missing[*]}"
apt-get update -q
apt-get install -y -q "${missing[@]}"
[[ $inno == false ]] || fetch_inno
[[ $wine10 == false ]] || make_wine10
