"""Tests of the cross build's options: BUILD_TESTING (the tests, their
helpers and the benchmarks) and GATE_EXAMPLES (the example installers),
each on without the other. The presets build both on (windows-x86) and both
off (windows-x86-product); these build the two other ways, by the preset
windows-x86 with one option set off, in the case's work folder.

The cases (CASES, at the end; OPTION_CASES):

  tests_alone     configures and builds; ctest lists the tests of the
                  shipped files and of the suites that need no example
                  installer, and none of those that do
  examples_alone  configures and builds the example installers; ctest lists
                  no test
"""
import re

from harness.run import Case, Failure, run

# How long a configure or a build may take; each took under 20 s here.
STEP_SECONDS = 150
# Build jobs: the machine is shared with the other tests.
JOBS = "4"

# Columns: BUILD_TESTING; GATE_EXAMPLES; files the build must hold; files
# it must not; tests ctest must list, by name; the beginnings of the names
# of tests it must not list ("" for any test at all).
OPTION_CASES = {
    "tests_alone": (
        "ON", "OFF",
        ["devstudio-gate.exe", "devstudio-check.dll", "tests/wine/open_windows.exe",
         "tests/wine/x86_64/open_windows.exe", "bench/windows/windows_scan_bench.exe"],
        ["examples/nsis/velmoric-installer.exe", "examples/wix/velmoric.msi"],
        ["wine.prefix", "exe.properties", "dll.properties", "product.alone",
         "harness.relay_as_recorded", "e2e.closed_then_ok", "sign.ways", "release.unsigned"],
        ["installers.", "wix.", "planting."]),
    "examples_alone": (
        "OFF", "ON",
        ["devstudio-gate.exe", "devstudio-check.dll", "examples/nsis/velmoric-installer.exe",
         "examples/nsis/velmoric-oninit-installer.exe", "examples/wix/velmoric.msi",
         "examples/inno/velmoric-setup.exe"],
        ["tests/wine/open_windows.exe", "bench/windows/windows_scan_bench.exe"],
        [], [""]),
}


def listed_tests(build):
    """The names ctest lists in build."""
    listing = run(["ctest", "--test-dir", str(build), "-N"], timeout=STEP_SECONDS).stdout
    return re.findall(r"^\s*Test\s+#\d+: (\S+)$", listing, re.M)


def options_case(name):
    testing, examples, built, not_built, tests, not_tests = OPTION_CASES[name]

    def case(context):
        build = context.work / "build"
        # The Inno Setup compiler this build found (the checkout's, fetched
        # by scripts/deps.sh): the example's build needs it.
        iscc = context.cached("GATE_ISCC")
        steps = [("configure", ["cmake", "--preset", "windows-x86", "-B", str(build),
                                f"-DBUILD_TESTING={testing}", f"-DGATE_EXAMPLES={examples}",
                                f"-DGATE_ISCC={iscc}"]),
                 ("build", ["cmake", "--build", str(build), "--parallel", JOBS])]
        for step, command in steps:
            result = run(command, cwd=context.source_dir, check=False, timeout=STEP_SECONDS)
            if result.returncode != 0:
                raise Failure(f"BUILD_TESTING={testing} GATE_EXAMPLES={examples}: the {step} "
                              f"failed ({result.returncode}): "
                              f"{(result.stdout + result.stderr)[-1500:]}")
        problems = []
        missing = [file for file in built if not (build / file).is_file()]
        if missing:
            problems.append(f"the build has no {missing}")
        extra = [file for file in not_built if (build / file).exists()]
        if extra:
            problems.append(f"the build holds {extra}, which these options leave out")
        names = listed_tests(build)
        absent = [test for test in tests if test not in names]
        if absent:
            problems.append(f"ctest lists no {absent}; it lists {len(names)} tests: "
                            f"{' '.join(names[:20])}")
        unwanted = [test for test in names if test.startswith(tuple(not_tests))]
        if unwanted:
            problems.append(f"ctest lists {unwanted[:10]}, which these options leave out")
        return problems
    return case


CASES = [Case(name, options_case(name), seconds=2 * STEP_SECONDS + 60)
         for name in OPTION_CASES]
