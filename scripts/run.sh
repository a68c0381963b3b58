#!/usr/bin/env bash
# Builds devstudio-gate.exe and runs it under Wine: on your X display when
# there is one that works, beside a window titled like Developer Studio's
# for it to find; otherwise as a demonstration on a private X display that
# answers the boxes itself and keeps pictures of them. Installs missing
# packages first (as root).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh host windows
echo "== building build/windows-x86/devstudio-gate.exe"
cmake --preset windows-x86 >/dev/null
cmake --build --preset windows-x86

if [[ -n ${DISPLAY:-} ]] && xdotool getdisplaygeometry >/dev/null 2>&1; then
  echo "== running on your display $DISPLAY"
  exec /usr/bin/python3 scripts/demo.py build/windows-x86 --display
fi

echo "== no working display: a demonstration on a private X display"
pictures=build/windows-x86/demo/pictures
/usr/bin/python3 scripts/demo.py build/windows-x86 --pictures "$pictures"
echo "== pictures of the boxes: $pictures/warning-box.png, $pictures/error-box.png"
