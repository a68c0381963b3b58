"""The tests' Wine prefixes, one of each kind for each Wine: each template
made once by its case here, the fixture of every case of every suite that
runs under Wine (gate_suite in cmake/wine_suite.cmake), each of which runs
in a view of its own of it; and after them all, the template as it was
made: nothing a case did reached it. Between them, that a case runs under
the Wine its name says, and that a TMPDIR in the environment of the tests
does not bring Wine down."""
from harness.run import BOTH, Case, run
from harness.wine import check_template, current, make_prefix, test_prefix, wine_env

# Printed by cmd in the prefix: it ran, and its wineserver with it.
SAID = "cmd ran"


def check_version(context):
    """wine --version, as the case's Wine runs it, names that Wine."""
    said = run(["wine", "--version"], timeout=60).stdout.strip()
    if not said.startswith(current().version):
        return [f"wine --version says {said!r} under the Wine named {current().name}, "
                f"which is {current().version}"]
    return []


def check_tmpdir(context):
    """A program in the prefix starts and ends with TMPDIR set, as it is on
    many machines: Debian's Wine 10.0 aborts every process and its
    wineserver then ("free(): invalid pointer") unless /run/user/UID is
    there."""
    env = wine_env(test_prefix(context.build_dir, context.arch), arch=context.arch)
    env["TMPDIR"] = str(context.work)
    result = run(["wine", "cmd", "/c", "echo", SAID], env=env, check=False, timeout=120)
    said = (result.stdout + result.stderr).strip()
    if result.returncode != 0 or SAID not in result.stdout:
        return [f"with TMPDIR={env['TMPDIR']}, wine cmd /c echo ended with "
                f"{result.returncode} and wrote {said[-600:]!r}"]
    return []


CASES = [Case("prefix", make_prefix, seconds=600, arches=BOTH, makes_prefix=True),
         Case("version", check_version, seconds=60, arches=BOTH),
         Case("tmpdir", check_tmpdir, seconds=120, arches=BOTH),
         Case("prefix_unchanged", check_template, seconds=120, arches=BOTH, checks_prefix=True)]
