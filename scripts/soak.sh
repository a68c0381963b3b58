#!/usr/bin/env bash
# Runs the Wine tests again and again on two cores, one of them kept busy,
# as on a small machine with other work on it, to show faults that come up
# only now and then. A developer's tool, not part of CI:
#   scripts/soak.sh [RUNS] [LABEL-REGEX]   (default: 5 runs of every Windows test)
# SOAK_CPUS names the two cores (default 0,1); the second one is kept busy.
# Builds the Windows preset if needed. Prints each failed test with its
# output, and last "N passed, N failed" over all runs and how many tests'
# output holds Wine's start-up failure; fails when any failed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python.sh
runs=${1:-5}
labels=${2:-}
cpus=${SOAK_CPUS:-0,1}
busy_cpu=${cpus##*,}
case "$runs,$cpus" in
    *[!0-9,]* | ,* | *,,* | *,) echo "usage: [SOAK_CPUS=A,B] $0 [RUNS] [LABEL-REGEX]" >&2; exit 2 ;;
esac

if [ ! -f build/windows-x86/CMakeCache.txt ]; then
    cmake --preset windows-x86 >/dev/null
fi
cmake --build --preset windows-x86

out=build/windows-x86/soak
rm -rf "$out"
mkdir -p "$out"

# The load: one loop of our own on the second core, ended however this ends.
taskset -c "$busy_cpu" sh -c 'while :; do :; done' &
busy=$!
trap 'kill "$busy" 2>/dev/null || true' EXIT

# The width of scripts/test.sh on these two cores: up to four tests per
# core (24 at most), none started while the machine's load average is
# twice its CPUs (CTEST_PARALLEL_LEVEL and CTEST_TEST_LOAD override them).
cores=$(taskset -c "$cpus" nproc)
width=${CTEST_PARALLEL_LEVEL:-$((4 * cores < 24 ? 4 * cores : 24))}
load=${CTEST_TEST_LOAD:-$((2 * $(nproc --all)))}
case "$width,$load" in
    *[!0-9,]* | ,* | *,) echo "CTEST_PARALLEL_LEVEL and CTEST_TEST_LOAD must be numbers" >&2; exit 2 ;;
esac
select=()
if [ -n "$labels" ]; then
    select=(-L "$labels")
fi
for run in $(seq "$runs"); do
    echo "== run $run of $runs: ctest ${select[*]:-(every test)} on cores $cpus, core $busy_cpu busy, -j $width --test-load $load"
    # A failed test is what is counted here, not ctest's status.
    started=$(date +%s)
    taskset -c "$cpus" ctest --preset windows-x86 -j "$width" --test-load "$load" "${select[@]}" \
        --output-junit "$PWD/$out/run$run.xml" >"$out/run$run.log" 2>&1 || true
    echo "$(tail -n 1 "$out/run$run.log") ($(( $(date +%s) - started )) s)"
done

# Each failed test with its own output (ctest keeps it in the JUnit file).
"$GATE_PYTHON" - "$out" "$runs" <<'EOF'
import sys
import xml.etree.ElementTree as ET

out, runs = sys.argv[1], int(sys.argv[2])
# Wine's own message when it cannot set up a process's address space (an
# address range it needs was already taken): the program never ran.
START_UP_FAILURE = "failed to map the shared user data"
passed = failed = start_up = 0
for run in range(1, runs + 1):
    try:
        cases = ET.parse(f"{out}/run{run}.xml").getroot().iter("testcase")
    except (OSError, ET.ParseError) as error:
        print(f"run {run}: no results ({error}); see {out}/run{run}.log")
        failed += 1
        continue
    for case in cases:
        # The harness's own tests hand it a fake wine that prints the
        # message on purpose: only a real Wine's counts.
        if not case.get("name", "").startswith("harness."):
            start_up += START_UP_FAILURE in (case.findtext("system-out") or "")
        if case.get("status") == "run":
            passed += 1
            continue
        failed += 1
        print(f"\n--- FAILED in run {run}: {case.get('name')} ({case.get('status')}, "
              f"{float(case.get('time', 0)):.1f} s)")
        print((case.findtext("system-out") or "").rstrip())
print(f"\n{passed} passed, {failed} failed; Wine's start-up failure "
      f"({START_UP_FAILURE!r}) in the output of {start_up}")
sys.exit(1 if failed else 0)
EOF
