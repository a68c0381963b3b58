#!/usr/bin/env bash
# Runs every test of the project: the host tests against the stand-in
# window system, then the cross-built Windows program: its file's
# properties, and its dialogue end to end under Wine on a private X display.
# Fails when any test fails. Installs missing packages first (as root).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh all

echo "== host build and tests"
rm -rf build/host
cmake --workflow --preset host

echo "== Windows build (32-bit, mingw-w64), its properties, and Wine end-to-end tests"
rm -rf build/windows-x86
cmake --workflow --preset windows-x86
