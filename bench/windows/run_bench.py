#!/usr/bin/env python3
"""Runs the Windows benchmark under Wine on a private X display and a
private Wine prefix, and prints what it prints; ends both afterwards.

  run_bench.py BUILD_DIR PREFIX WINDOWS ROUNDS
"""
import subprocess
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))
from harness import run as harness_run, wine  # noqa: E402


def main(argv):
    if len(argv) != 5:
        print(__doc__)
        return 2
    build_dir, prefix = Path(argv[1]).resolve(), Path(argv[2]).resolve()
    programs = build_dir / "bench" / "windows"
    harness_run.bound(900)
    xvfb = wine.Xvfb()
    try:
        # No virtual desktop: only the benchmark's own windows and Wine's
        # desktop window are on it.
        wine.create_prefix(prefix, xvfb.display, virtual_desktop=False)
        env = wine.wine_env(prefix, xvfb.display)
        # Both programs side by side, so the benchmark starts the other by name.
        command, env = wine.command(["wine", "windows_scan_bench.exe", argv[3], argv[4]], env)
        run = subprocess.run(command, cwd=programs, env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True)
        sys.stdout.write(run.stdout.replace("\r", ""))
        return run.returncode
    finally:
        wine.stop_wineserver(prefix)
        xvfb.stop()


if __name__ == "__main__":
    harness_run.script(main, "benchmark")
