"""The one command line of every suite:

  python3 -m harness SUITE --list [--wines W,...]                its tests, for CMake
  python3 -m harness SUITE CASE BUILD_DIR [--arch A] [--wine W]  runs one case

SUITE's table of cases is tests/SUITE/suite.py (its CASES); A is the kind
of Wine prefix, win32 (the default) or win64, and W the Wine (harness.wine's
WINES; 8 by default), for a case that runs under Wine. Such a case runs in
namespaces of its own (harness.namespace). Run from tests/, or with tests/
on PYTHONPATH, as ctest does."""
import argparse
import importlib.util
import sys

from harness import namespace, wine
from harness.run import (ARCH_BITS, SOURCE_DIR, TEARDOWN_SECONDS, TEST_PREFIXES, run_case,
                         started_one_at_a_time, test_name)


def load_suite(name):
    path = SOURCE_DIR / "tests" / name / "suite.py"
    if not path.is_file():
        raise SystemExit(f"no suite {name!r}: {path} is not there")
    spec = importlib.util.spec_from_file_location(f"suite_{name}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    if hasattr(module, "TEST_PREFIX"):
        TEST_PREFIXES[name] = module.TEST_PREFIX
    cases = {case.name: case for case in module.CASES}
    if len(cases) != len(module.CASES):
        raise SystemExit(f"{path}: two cases of the same name")
    return cases


def listing(suite, cases, wines):
    """A row per test for gate_suite (cmake/wine_suite.cmake), NAME:CASE:
    ARCH:WINE:TIMEOUT:ROLE: a case with no Wine once (ARCH and WINE -), a
    case under Wine once in each prefix it runs in under each of wines;
    ctest's TIMEOUT; whether the test makes the template of its prefix,
    checks it after the others, or uses it."""
    rows = []
    for c in cases.values():
        role = "makes" if c.makes_prefix else "checks" if c.checks_prefix else "uses"
        runs = [(arch, name) for name in wines for arch in c.arches] or [("-", "-")]
        rows += [f"{test_name(suite, c.name, *(None if v == '-' else v for v in (arch, name)))}"
                 f":{c.name}:{arch}:{name}:{c.seconds + TEARDOWN_SECONDS}:{role}"
                 for arch, name in runs]
    return ";".join(rows)


def main(argv):
    parser = argparse.ArgumentParser(prog="python3 -m harness", description=__doc__.splitlines()[0])
    parser.add_argument("suite")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?")
    parser.add_argument("build_dir", nargs="?")
    parser.add_argument("--arch", choices=list(ARCH_BITS))
    parser.add_argument("--wine", choices=list(wine.WINES))
    parser.add_argument("--wines", default=wine.DEFAULT_WINE)
    args = parser.parse_args(argv)
    cases = load_suite(args.suite)
    if args.list:
        wines = args.wines.replace(";", ",").split(",")
        unknown = [name for name in wines if name not in wine.WINES]
        if unknown:
            raise SystemExit(f"GATE_WINES names {unknown}; the harness knows {sorted(wine.WINES)}")
        print(listing(args.suite, cases, wines))
        return 0
    if args.case not in cases or not args.build_dir:
        parser.print_usage()
        print(f"cases of {args.suite}: {' '.join(cases)}")
        return 2
    wide = started_one_at_a_time()
    if wide:
        # Every test fails at once, and those under Wine are not run (their
        # templates' tests fail): the same run takes minutes wide.
        print(f"FAIL this ctest runs every test of the preset one at a time, about an hour "
              f"for them all: run them wide with `{wide}`, as scripts/test.sh does")
        return 1
    case = cases[args.case]
    arch = args.arch or (case.arches[0] if case.arches else None)
    if case.arches and arch not in case.arches or not case.arches and args.arch:
        print(f"{args.suite}.{case.name} runs in {case.arches or 'no Wine prefix'}, not {arch}")
        return 2
    if not case.arches:
        return run_case(args.suite, case, args.build_dir, None)
    if not namespace.inside():
        return namespace.run_inside(argv)
    return run_case(args.suite, case, args.build_dir, arch, args.wine or wine.DEFAULT_WINE)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
