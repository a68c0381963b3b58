"""The one command line of every suite:

  python3 -m harness SUITE --list                      its cases, for CMake
  python3 -m harness SUITE CASE BUILD_DIR [--arch A]   runs one case

SUITE's table of cases is tests/SUITE/suite.py (its CASES); A is the kind
of Wine prefix, win32 (the default) or win64, for a case that runs under
Wine. Run from tests/, or with tests/ on PYTHONPATH, as ctest does."""
import argparse
import importlib.util
import sys

from harness.run import ARCH_BITS, SOURCE_DIR, TEARDOWN_SECONDS, run_case


def load_suite(name):
    path = SOURCE_DIR / "tests" / name / "suite.py"
    if not path.is_file():
        raise SystemExit(f"no suite {name!r}: {path} is not there")
    spec = importlib.util.spec_from_file_location(f"suite_{name}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    cases = {case.name: case for case in module.CASES}
    if len(cases) != len(module.CASES):
        raise SystemExit(f"{path}: two cases of the same name")
    return cases


def listing(cases):
    """A row per case for gate_suite (cmake/wine_suite.cmake): name, ctest's
    TIMEOUT, the prefixes it runs in (- for none), and whether it makes them."""
    return ";".join(f"{c.name}:{c.seconds + TEARDOWN_SECONDS}:{','.join(c.arches) or '-'}:"
                    f"{'makes' if c.makes_prefix else 'uses'}" for c in cases.values())


def main(argv):
    parser = argparse.ArgumentParser(prog="python3 -m harness", description=__doc__.splitlines()[0])
    parser.add_argument("suite")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?")
    parser.add_argument("build_dir", nargs="?")
    parser.add_argument("--arch", choices=list(ARCH_BITS))
    args = parser.parse_args(argv)
    cases = load_suite(args.suite)
    if args.list:
        print(listing(cases))
        return 0
    if args.case not in cases or not args.build_dir:
        parser.print_usage()
        print(f"cases of {args.suite}: {' '.join(cases)}")
        return 2
    case = cases[args.case]
    arch = args.arch or (case.arches[0] if case.arches else None)
    if case.arches and arch not in case.arches or not case.arches and args.arch:
        print(f"{args.suite}.{case.name} runs in {case.arches or 'no Wine prefix'}, not {arch}")
        return 2
    return run_case(args.suite, case, args.build_dir, arch)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
