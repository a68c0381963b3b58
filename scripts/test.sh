#!/usr/bin/env bash
# Runs every test and check of the project: the host tests against the
# stand-in window system, the same under AddressSanitizer/UBSan and under
# valgrind, the static checks of the gate's code, a bounded fuzz run, the
# benchmarks' build, and the cross-built Windows program: its file's
# properties, its dialogue end to end under Wine on a private X display,
# the example installers built around it, run there too, and its release
# archive.
# Fails when any fails. Installs missing packages first (as root).
set -euo pipefail
cd "$(dirname "$0")/.."

# wine10: the Debian 13 chroot in which the Wine tests run a second time,
# under Wine 10.0; made once per machine, kept in the user's cache.
bash scripts/deps.sh host windows checks wine10

# Runs a command in a process group of its own, which this script's SIGINT
# or SIGTERM ends as a whole, at once: neither cmake nor ctest hands a
# signal on to what it runs, which would otherwise go on without them. It
# gets SIGTERM either way (a command in the background of a script ignores
# SIGINT).
stoppable() {
    setsid "$@" &
    local group=$!
    trap "kill -TERM -- -$group 2>/dev/null; wait $group || :; exit 130" INT
    trap "kill -TERM -- -$group 2>/dev/null; wait $group || :; exit 143" TERM
    wait "$group"
    trap - INT TERM
}

echo "== host build and tests"
rm -rf build/host
cmake --workflow --preset host

echo "== host tests under AddressSanitizer and UndefinedBehaviorSanitizer"
rm -rf build/host-asan
cmake --workflow --preset host-asan

echo "== host tests under valgrind memcheck"
# Death tests fork; memcheck follows a fork by itself, and --trace-children
# covers the re-exec of the threadsafe style. An error or a definite or
# possible leak in the parent or in any child fails the run (a child's
# failure shows as its death test's wrong exit status).
for test in build/host/tests/*_test; do
    echo "-- $test"
    valgrind -q --error-exitcode=99 --leak-check=full --trace-children=yes "$test"
done

echo "== clang-tidy on src/"
clang-tidy-14 -p build/host --quiet src/*.cpp

echo "== cppcheck on src/"
# -U_WIN32: the host build's configuration; the Windows header is not here.
cppcheck --quiet --enable=warning,style,performance,portability --std=c++17 --language=c++ \
    -I src -I standin -U_WIN32 --error-exitcode=1 --inline-suppr src/
echo "static checks clean"

echo "== fuzzing the window scan (60 s)"
bash scripts/fuzz.sh 60

echo "== benchmarks build (their figures come from scripts/bench.sh)"
rm -rf build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench
# One short pass, to show they still run; no time is judged.
build/bench/bench/host_scan_bench --benchmark_min_time=0.001 --benchmark_repetitions=1 >/dev/null

echo "== Windows build (32-bit, mingw-w64, with the Windows benchmark and the example installers), its properties, Wine end-to-end and installer tests, and the release archive's"
rm -rf build/windows-x86
# Width by load, not by cores: the cases wait much of their time (for Wine's
# start, a window, a box), so up to four tests per core this run may use
# run at once, 24 at most, but no new one starts while the machine's load
# average is twice its CPUs or more. The 24: each case brings its own X
# server and wineserver, and past two dozen at once they crowd each other
# (on 15 cores 45 and 60 at once were slower than 24, and three runs of
# four saw the gate's error box under the NSIS wizard, its icon unseen for
# 40 s; docs/testing.md). The load average is the whole machine's, whatever
# taskset allows, and ctest waits, running nothing, for as long as it stays
# above the bound: so the bound is in the machine's CPUs, and above them
# (one core kept busy on a two-core machine puts the load at 1 and more,
# which ctest rounds up). CTEST_PARALLEL_LEVEL and CTEST_TEST_LOAD say
# otherwise (docs/testing.md: how to choose).
cores=$(nproc)
jobs=${CTEST_PARALLEL_LEVEL:-$((4 * cores < 24 ? 4 * cores : 24))}
load=${CTEST_TEST_LOAD:-$((2 * $(nproc --all)))}
case "$jobs,$load" in
    *[!0-9,]* | ,* | *,) echo "CTEST_PARALLEL_LEVEL and CTEST_TEST_LOAD must be numbers" >&2; exit 2 ;;
esac
stoppable cmake --preset windows-x86
stoppable cmake --build --preset windows-x86
stoppable ctest --preset windows-x86 -j "$jobs" --test-load "$load"

# No test may write into the source tree: in a checkout, git status must be
# empty after the run. So the tree must be clean before the run too (every
# change committed, nothing untracked outside build/ and dist/), which the
# release tests need anyway: they compare this build with the commit's.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "== the source tree after the run"
    changed=$(git status --porcelain)
    if [[ -n $changed ]]; then
        echo "git status --porcelain is not empty after the run:"
        echo "$changed"
        exit 1
    fi
    echo "clean"
fi
