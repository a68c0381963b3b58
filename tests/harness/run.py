"""Running one case of a suite: its table's row, a time bound from the row's
own budget, a fresh work folder kept only when the case fails, and the
report that ends the test. Also the two ways the harness waits: a command
run to its end (run), and a condition polled until it holds (wait_until)."""
import contextlib
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, NamedTuple

SOURCE_DIR = Path(__file__).resolve().parents[2]

# The kinds of Windows a prefix can be: 32-bit, or 64-bit with 32-bit
# programs such as the gate under WoW64; and the bitness of the programs
# native to each. A case that runs under Wine runs in each kind its row
# names; its test's name ends in .win64 in the 64-bit one.
ARCH_BITS = {"win32": 32, "win64": 64}
BOTH = ("win32", "win64")

# What ctest allows a test beyond its case's budget: the harness's own
# clean-up after the bound (Wine's processes, Xvfb, the report).
TEARDOWN_SECONDS = 60


class Failure(Exception):
    pass


class WineStartFailure(Failure):
    """Wine itself did not start a program: no fault of the case's."""


# The lines in which Wine said it failed to start a program during the case
# (wine.start_failure): the report tells them apart from the case's own.
WINE_START_FAILURES = []


class Case(NamedTuple):
    """A row of a suite's table. test(context) returns the problems found;
    seconds: the case's time budget, the bound of its run (ctest's TIMEOUT
    is this and TEARDOWN_SECONDS); arches: the Wine prefixes it runs in
    (none: no Wine); makes_prefix: the case makes that prefix's template,
    which every other Wine case needs; checks_prefix: the case looks at the
    template after all of those (nothing may have changed it)."""
    name: str
    test: Callable
    seconds: int = 240
    arches: tuple = ()
    makes_prefix: bool = False
    checks_prefix: bool = False


# What a suite's tests' names begin with, where its table says otherwise
# than SUITE. (its TEST_PREFIX, read with the table).
TEST_PREFIXES = {}


def test_name(suite, case, arch=None, wine=None):
    """ctest's name of a case, run in the prefix of the kind arch names
    under the Wine wine names (harness.wine.WINES), or with no Wine."""
    from harness.wine import WINES
    return (TEST_PREFIXES.get(suite, f"{suite}.") + case + (".win64" if arch == "win64" else "")
            + (WINES[wine].suffix if wine else ""))


class Context:
    """What a case is given: where the build and the sources are, the kind
    of prefix it runs in, the Wine it runs under (wine, a name of
    harness.wine.WINES; None for a case with no Wine) and its work folder."""

    def __init__(self, suite, case, build_dir, arch, wine=None):
        self.suite = suite
        self.case = case
        self.build_dir = Path(build_dir).resolve()
        self.source_dir = SOURCE_DIR
        self.arch = arch or "win32"
        self.bits = ARCH_BITS[self.arch]
        self.wine = wine
        self.test_name = test_name(suite, case.name, arch, wine)
        self.work = self.build_dir / "work" / self.test_name

    @property
    def exe(self):
        return self.build_dir / "devstudio-gate.exe"

    def cached(self, name):
        """A value of the build's CMake cache (PROJECT_VERSION and the like)."""
        for line in (self.build_dir / "CMakeCache.txt").read_text().splitlines():
            key, _, value = line.partition("=")
            if key.split(":")[0] == name:
                return value
        raise Failure(f"{name} is not in {self.build_dir / 'CMakeCache.txt'}")


def built_file(build_dir, name):
    """A file of the build that the harness runs, by the name its CMake folder
    gave it (GATE_HARNESS_FILES in cmake/wine_suite.cmake)."""
    listing = Path(build_dir) / "harness-files.txt"
    files = dict(line.split("=", 1) for line in listing.read_text().splitlines() if line)
    if name not in files:
        raise Failure(f"{listing} names no {name}: {sorted(files)}")
    return Path(files[name])


# Where a case under Wine spends its time, for its report: per phase, the
# wall time and the CPU time (user, system) of every process of the case's
# namespaces over it. Figures only; no case is judged by them.
PHASES = {}
# Set in the environment by the harness that starts a case in namespaces
# (the wall clock then), so that their set-up is timed too.
STARTED_AT = "GATE_CASE_STARTED_AT"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds():
    """The user and system CPU time of every process this /proc shows (in a
    case's namespaces, the case's own), those ended and waited for included."""
    user = system = 0
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            # The fields after the command's name, which may hold spaces.
            fields = Path(entry.path, "stat").read_text().rpartition(")")[2].split()
        except OSError:
            continue  # ended while we looked
        user += int(fields[11]) + int(fields[13])  # utime, cutime
        system += int(fields[12]) + int(fields[14])  # stime, cstime
    return user / CLOCK_TICKS, system / CLOCK_TICKS


def count_phase(what, wall, cpu_before=None):
    totals = PHASES.setdefault(what, [0, 0.0, 0.0, 0.0])
    totals[0] += 1
    totals[1] += wall
    if cpu_before is not None:
        user, system = cpu_seconds()
        totals[2] += user - cpu_before[0]
        totals[3] += system - cpu_before[1]


@contextlib.contextmanager
def phase(what):
    """Counts the time of the block, and the CPU time of the case's
    processes over it, as the phase what (PHASES)."""
    started, cpu = time.monotonic(), cpu_seconds()
    try:
        yield
    finally:
        count_phase(what, time.monotonic() - started, cpu)


# The phases before and after the case's own time (run_case's).
OUTSIDE_PHASES = ("namespaces: the harness started again in them", "teardown: namespaces")


def phase_report(total_wall):
    """One line: each phase's count, wall and CPU time, and the rest of the
    case's time (its own checks and waits)."""
    timed = sum(t[1] for what, t in PHASES.items() if what not in OUTSIDE_PHASES)
    parts = [f"{what}{f' x{t[0]}' if t[0] > 1 else ''} {t[1]:.2f}/{t[2]:.2f}/{t[3]:.2f}"
             for what, t in PHASES.items()]
    parts.append(f"the rest {max(total_wall - timed, 0):.2f}")
    return "phases (wall/user/sys s): " + "; ".join(parts)


# ctest's options that choose which tests run; a bare run has none of them.
# The most Wine cases scripts/test.sh runs at once, whatever the cores: each
# brings its own X server and wineserver, and past two dozen they crowd each
# other (docs/testing.md, "Width by load").
WIDEST = 24
CTEST_CHOOSING = {"-R", "--tests-regex", "-E", "--exclude-regex", "-L", "--label-regex",
                  "-LE", "--label-exclude", "-I", "--tests-information", "--tests-from-file",
                  "--exclude-from-file", "--rerun-failed", "-FA", "--fixture-exclude-any"}


def one_at_a_time(ctest_argv, ctest_env, cores, machine):
    """The command to use instead when ctest_argv (a ctest's command line,
    its environment ctest_env) is a bare `ctest --preset windows-x86` that
    runs every test one at a time, about an hour: no -j or --parallel, no
    CTEST_PARALLEL_LEVEL (the preset sets no width, see CONTRIBUTING.md),
    no test chosen. None for any other run, one case's included. cores:
    how many that ctest may run on, and machine the machine's CPUs: the
    command is scripts/test.sh's (four tests per core, 24 at most, none
    started while the load average is twice the machine's CPUs)."""
    args = list(ctest_argv[1:])
    preset = any(a == "--preset=windows-x86" or a == "windows-x86" and i and args[i - 1] == "--preset"
                 for i, a in enumerate(args))
    if not preset or CTEST_CHOOSING & set(args):
        return None
    width = ctest_env.get("CTEST_PARALLEL_LEVEL", "")
    for i, a in enumerate(args):
        if a in ("-j", "--parallel"):
            width = args[i + 1] if i + 1 < len(args) else ""
        elif a.startswith("-j") or a.startswith("--parallel="):
            width = a.split("=", 1)[1] if "=" in a else a[2:]
    if width.isdigit() and int(width) > 1:
        return None
    # Nothing, 0, 1, or what is not a number (ctest reads it as 0): one.
    return f"ctest --preset windows-x86 -j {min(4 * cores, WIDEST)} --test-load {2 * machine}"


def started_one_at_a_time():
    """one_at_a_time of the ctest that started this process, if one did."""
    parent = Path("/proc", str(os.getppid()))
    try:
        if (parent / "comm").read_text().strip() != "ctest":
            return None
        argv = (parent / "cmdline").read_bytes().decode(errors="replace").split("\0")[:-1]
        env = dict(entry.split("=", 1) for entry in
                   (parent / "environ").read_bytes().decode(errors="replace").split("\0")
                   if "=" in entry)
        cores = len(os.sched_getaffinity(os.getppid()))
    except OSError:
        return None
    return one_at_a_time(argv, env, cores, os.cpu_count())


def run(command, env=None, cwd=None, check=True, timeout=60, capture=True):
    """Runs command with no input, in a session of its own; with check, a
    failure says what ran, its exit status and the end of its output. A
    program of Wine's (wine.WINE_PROGRAMS) is run by the case's Wine."""
    from harness import wine
    command = [str(c) for c in command]
    what = " ".join(command[:2]) if command and command[0] in wine.WINE_PROGRAMS else None
    if what:
        command, env = wine.command(command, env)
    with phase(what) if what else contextlib.nullcontext():
        result = subprocess.run(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                capture_output=capture, text=True, timeout=timeout,
                                start_new_session=capture)
    if check and result.returncode != 0:
        raise Failure(f"{' '.join(map(str, command[:3]))} failed ({result.returncode}): "
                      f"{((result.stdout or '') + (result.stderr or ''))[-1500:]}")
    return result


def wait_until(ready, seconds, step=0.05):
    """ready()'s first true value within seconds, asked every step and once
    more at the end; None when it never came."""
    deadline = time.monotonic() + seconds
    while True:
        last_try = time.monotonic() >= deadline
        value = ready()
        if value or last_try:
            return value or None
        time.sleep(step)


def bound(seconds):
    """Ends the whole run with a failure after seconds, whatever is stuck."""
    def expired(signum, frame):
        raise Failure(f"the case took longer than its budget of {seconds} s")
    signal.signal(signal.SIGALRM, expired)
    signal.alarm(seconds)


def problems_of(test, *args):
    """What test(*args) found wrong, a Failure that ended it included."""
    try:
        return test(*args)
    except WineStartFailure as failure:
        return [f"Wine's start-up failed, not the case: {failure}"]
    except Failure as failure:
        return [str(failure)]


def report(name, problems, kept=None):
    """The end of every test: each problem, or that name passed; the exit
    status. kept: where what a failed test leaves is to be found."""
    for problem in problems:
        print("FAIL", problem)
    if problems:
        if kept:
            print(kept)
        return 1
    print("ok", name)
    return 0


def run_case(suite, case, build_dir, arch, wine_name=None):
    """One row of a suite's table, bounded by its budget, in a fresh work
    folder that stays only when it fails; the exit status. A case under Wine
    runs in namespaces of its own (harness.namespace), in its own view of
    its kind's template unless it makes or checks the template."""
    from harness import namespace, wine
    context = Context(suite, case, build_dir, arch, wine_name)
    shutil.rmtree(context.work, ignore_errors=True)
    context.work.mkdir(parents=True)
    bound(case.seconds)
    started = time.monotonic()
    view = None
    try:
        if wine_name:
            flavour = wine.use(wine_name)
            if os.environ.get(STARTED_AT):
                count_phase(OUTSIDE_PHASES[0],
                            time.time() - float(os.environ[STARTED_AT]))
            with phase("namespaces: mounts and view"):
                namespace.own_tmp(context.work / "tmp",
                                  (SOURCE_DIR, context.build_dir, *flavour.trees()))
                flavour.mount(context.build_dir)
                if not (case.makes_prefix or case.checks_prefix):
                    template = wine.test_prefix(context.build_dir, context.arch)
                    view = namespace.View(template, context.work / "prefix", context.build_dir)
                    wine.CASE_PREFIX[context.arch] = view.view
        problems = problems_of(case.test, context)
    except Failure as failure:
        problems = [str(failure)]
    signal.alarm(0)
    case_seconds = time.monotonic() - started
    print(f"{context.test_name}: {case_seconds:.1f} s")
    if problems and WINE_START_FAILURES:
        print(f"WINE START-UP FAILED, not the case: {WINE_START_FAILURES[0]!r} "
              f"(seen {len(WINE_START_FAILURES)} times in this case); the case is not run again")
    if wine_name:
        ending = time.monotonic()
        namespace.end_every_other_process()
        if view:
            view.close()
    if not problems:
        # A passing case leaves nothing: a mount that outlived it would
        # have the removal reach through it.
        problems = namespace.left_mounted(context.work) or namespace.remove(context.work)
    if view:
        print(f"prefix view: set up in {view.set_up_seconds * 1000:.0f} ms, torn down in "
              f"{(time.monotonic() - ending) * 1000:.0f} ms")
    if wine_name:
        count_phase(OUTSIDE_PHASES[1], time.monotonic() - ending)
        print(phase_report(case_seconds))
    return report(context.test_name, problems, f"kept for a look: {context.work}")


def script(main, what):
    """The whole run of a script of ours (the demonstration, a benchmark):
    main(sys.argv)'s status, or a Failure told as what failed."""
    try:
        sys.exit(main(sys.argv))
    except Failure as failure:
        print(f"{what} failed: {failure}")
        sys.exit(1)
