#!/usr/bin/env bash
# Makes the Windows build and runs devstudio-gate.exe under Wine: on your X display when
# there is one that works, beside a window titled like Developer Studio's
# for it to find; otherwise as a demonstration on a private X display that
# answers the boxes itself and keeps pictures of them. Installs missing
# packages first (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python.sh

bash scripts/deps.sh host windows
echo "== the Windows build in build/windows-x86 (the gate, the examples, the test helpers)"
cmake --preset windows-x86 >/dev/null
cmake --build --preset windows-x86

if [[ -n ${DISPLAY:-} ]] && xdotool getdisplaygeometry >/dev/null 2>&1; then
  echo "== running on your display $DISPLAY"
  exec "$GATE_PYTHON" scripts/demo.py build/windows-x86 --display
fi

echo "== no working display: a demonstration on a private X display"
pictures=build/windows-x86/demo/pictures
"$GATE_PYTHON" scripts/demo.py build/windows-x86 --pictures "$pictures"
echo "== pictures of the boxes: $pictures/warning-box.png, $pictures/error-box.png"
