#!/usr/bin/env bash
# Runs the benchmarks of the window scan and prints their figures: the host
# benchmark against the stand-in desktop, and the Windows benchmark under
# Wine over 1,000 real top-level windows of another process. Judges nothing
# but that the Windows benchmark's buffers were all released, one at a time.
#   scripts/bench.sh            both
#   scripts/bench.sh host|wine  one of them
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python.sh
which=${1:-all}
out=build/bench-results
mkdir -p "$out"
rm -f "$out"/*.txt

bash scripts/deps.sh host checks $([ "$which" != host ] && echo windows)

if [ "$which" != wine ]; then
    echo "== host: IsDevStudioOpen beside a stack-buffer floor, stand-in desktop"
    cmake --preset bench >/dev/null
    cmake --build --preset bench >/dev/null
    build/bench/bench/host_scan_bench | tee "$out/host.txt"
fi

if [ "$which" != host ]; then
    echo
    echo "== Wine: IsDevStudioOpen beside the platform's own calls, 1,000 windows of another process"
    cmake --preset windows-x86 >/dev/null
    cmake --build --preset windows-x86 >/dev/null

    # A private X server and Wine prefix, so that nothing else's windows are
    # counted and nothing of ours is left behind.
    "$GATE_PYTHON" bench/windows/run_bench.py build/windows-x86 build/bench-wine 1000 101 |
        tee "$out/wine.txt"
fi

# Both in one table, per window, as docs/benchmarks.md shows them.
echo
echo "| where | top-level windows | IsDevStudioOpen per window | floor per window | ratio |"
echo "|---|---:|---:|---:|---:|"
if [ -f "$out/host.txt" ]; then
    awk -F' *[|] *' '/^[|] [0-9]/ { printf "| host, stand-in desktop | %s | %s ns | %s ns | %s |\n", $2, $3, $4, $5 }' "$out/host.txt"
fi
if [ -f "$out/wine.txt" ]; then
    awk '/^top-level windows:/ { n = $3 }
         /^IsDevStudioOpen median:/ { g = $(NF-3) }
         /^floor median:/ { f = $(NF-3) }
         /^ratio:/ { r = $2 }
         /^title buffers:/ { b = $0 }
         END { printf "| Wine, windows of another process | %s | %s us | %s us | %s |\n\n%s\n", n, g, f, r, b }' "$out/wine.txt"
fi
