#!/usr/bin/env bash
# Installs what the build, the tests and the demonstration need and this
# Debian machine lacks; installs nothing that is already there.
# Usage: scripts/deps.sh [host|all]  (host: the host tests only)
set -euo pipefail

what=${1:-all}
packages=(cmake ninja-build g++ libgtest-dev python3)
if [[ $what == all ]]; then
  packages+=(g++-mingw-w64-i686 wine wine32:i386 wine64 xvfb xdotool imagemagick fonts-wine)
fi

need_i386=false
if [[ $what == all ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  need_i386=true
fi
missing=()
for package in "${packages[@]}"; do
  if ! dpkg -s "$package" >/dev/null 2>&1 ||
     ! dpkg -s "$package" 2>/dev/null | grep -q '^Status: install ok installed'; then
    missing+=("$package")
  fi
done

if [[ $need_i386 == false && ${#missing[@]} -eq 0 ]]; then
  echo "== all needed packages are installed"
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
