#!/usr/bin/env bash
# Takes the pictures of the gate's two boxes in docs/, as Wine draws them on
# a private X display in a named virtual desktop. Installs missing packages
# first (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python.sh

bash scripts/deps.sh host windows
cmake --preset windows-x86 >/dev/null
cmake --build --preset windows-x86
"$GATE_PYTHON" scripts/demo.py build/windows-x86 --pictures docs
