#!/usr/bin/env bash
# Runs every test of the project: the host tests against the stand-in
# window system. Fails when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== host build and tests"
rm -rf build/host
cmake --workflow --preset host
