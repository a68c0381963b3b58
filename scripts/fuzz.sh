#!/usr/bin/env bash
# Builds the libFuzzer target of the window scan and runs it for a bounded
# time, from the seeds in tests/fuzz/corpus. Fails on any finding; the input
# that caused it, and the run's log, are kept in build/fuzz-findings/, which
# no script deletes (build/fuzz is built afresh on every run): turn it into a
# case of the host tests. CI runs it for 60 s; a long run, both cores:
#   scripts/fuzz.sh 3600 2
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-1}

bash scripts/deps.sh host checks

rm -rf build/fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
# New inputs go to build/fuzz/corpus; the seeds in the tree stay as they are.
mkdir -p build/fuzz/corpus build/fuzz-findings
args=(-max_total_time="$seconds" -dict=tests/fuzz/scan.dict -artifact_prefix=build/fuzz-findings/
      -print_final_stats=1)
if [ "$jobs" -gt 1 ]; then
    args+=(-fork="$jobs")
fi
# The fuzzer's progress goes to a log; its closing lines are shown, and the
# whole report when it found something.
log=build/fuzz/fuzz.log
if build/fuzz/tests/fuzz/scan_fuzz "${args[@]}" build/fuzz/corpus tests/fuzz/corpus >"$log" 2>&1; then
    tail -n 8 "$log"
else
    tail -n 80 "$log"
    kept=build/fuzz-findings/fuzz-$(date -u +%Y%m%dT%H%M%SZ).log
    cp "$log" "$kept"
    echo "fuzzing found a fault: see $kept and the newest build/fuzz-findings/crash-*" >&2
    exit 1
fi
