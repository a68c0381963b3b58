#!/usr/bin/env bash
# Runs every test and check of the project: the host tests against the
# stand-in window system, the same under AddressSanitizer/UBSan and under
# valgrind, and the static checks of the gate's code. Fails when any fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# Installs Debian packages whose command is missing (CI starts from a bare
# machine; a developer's usually has them already).
updated=
need() { # need COMMAND PACKAGE
    command -v "$1" >/dev/null 2>&1 && return 0
    if [ -z "$updated" ]; then apt-get update -qq; updated=1; fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2" >/dev/null
}

echo "== host build and tests"
rm -rf build/host
cmake --workflow --preset host

echo "== host tests under AddressSanitizer and UndefinedBehaviorSanitizer"
rm -rf build/host-asan
cmake --workflow --preset host-asan

echo "== host tests under valgrind memcheck"
need valgrind valgrind
# Death tests fork; memcheck follows a fork by itself, and --trace-children
# covers the re-exec of the threadsafe style. An error or a definite or
# possible leak in the parent or in any child fails the run (a child's
# failure shows as its death test's wrong exit status).
for test in build/host/tests/*_test; do
    echo "-- $test"
    valgrind -q --error-exitcode=99 --leak-check=full --trace-children=yes "$test"
done

echo "== clang-tidy on src/"
need clang-tidy-14 clang-tidy-14
clang-tidy-14 -p build/host --quiet src/*.cpp

echo "== cppcheck on src/"
need cppcheck cppcheck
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
# The Windows benchmark and its window opener, from the cross build; they
# run under Wine only in scripts/bench.sh.
need i686-w64-mingw32-g++-win32 g++-mingw-w64-i686
cmake --preset windows-x86 >/dev/null
cmake --build --preset windows-x86 --target windows_scan_bench title_windows
