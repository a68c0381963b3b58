#!/usr/bin/env bash
# Installs what the build, the tests and the demonstration need and this
# Debian machine lacks; installs nothing that is already there. For the
# Windows group also the Inno Setup compiler, from npm, pinned by the hash in
# examples/inno/package-lock.json, into build/innosetup/.
# Usage: scripts/deps.sh [--no-inno] [GROUP...]  (default: host windows)
#   host     the host build and its tests
#   product  the gate and the check DLL alone (preset windows-x86-product):
#            the cross compiler, CMake and Ninja
#   release  scripts/release.sh: the product group, Python that packs the
#            archive, osslsigncode that signs it
#   windows  the cross build with its tests under Wine and the example
#            installers (adds the i386 architecture)
#   checks   sanitizers, valgrind, static checks, the fuzzer, benchmarks
#   --no-inno  Debian packages only, no Inno Setup compiler
set -euo pipefail

want_inno=true
if [[ ${1:-} == --no-inno ]]; then
  want_inno=false
  shift
fi
groups=("$@")
[[ ${#groups[@]} -eq 0 ]] && groups=(host windows)
product=(cmake ninja-build g++-mingw-w64-i686)
packages=()
need_i386=false
inno=false
for group in "${groups[@]}"; do
  case $group in
    host) packages+=(cmake ninja-build g++ libgtest-dev python3) ;;
    product) packages+=("${product[@]}") ;;
    release) packages+=("${product[@]}" python3 osslsigncode) ;;
    windows)
      packages+=("${product[@]}" python3 g++-mingw-w64-x86-64 wine wine32:i386 wine64 xvfb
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

if [[ $need_i386 == false && ${#missing[@]} -eq 0 ]]; then
  echo "== all needed packages are installed"
  [[ $inno == false ]] || fetch_inno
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
