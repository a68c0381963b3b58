"""A Wine case in a world of its own. The harness runs such a case again as
the first process of new PID and mount namespaces (run_inside): every
process the case starts (Xvfb, its wineserver, Wine's programs) is in them,
and the kernel ends them all when that first process ends, however it ends
(its time ran out, it was stopped, killed, or whoever started it ended);
every mount made in them goes with them, so nothing stays mounted. In them
the case gets a /tmp of its own (Xvfb's and the wineserver's sockets and
locks, whose process ids mean nothing outside), and its own prefix: a
copy-on-write view of its kind's template (View), whose changes are kept in
the work folder."""
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

from harness.run import STARTED_AT, Failure

# Set in the environment of a case's first process in its namespaces.
INSIDE = "GATE_CASE_NAMESPACES"
PR_SET_PDEATHSIG = 1
# The process that started this one, as it started.
STARTED_BY = os.getppid()


def die_with_parent():
    """This process gets SIGKILL as soon as the one that started it ends."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")


def inside():
    """Whether this process is a case's first in namespaces of its own."""
    return os.environ.get(INSIDE) == "1" and os.getpid() == 1


def run_inside(argv):
    """python -m harness argv, run as the first process of new PID and mount
    namespaces; its exit status. unshare waits for it, and is killed when
    this process ends (as this one is when ctest, or whoever started it,
    ends first); unshare's end kills the namespaces' first process
    (--kill-child), and with it the kernel ends every other process in
    them. SIGINT, SIGTERM and SIGHUP end them all the same, at once. It
    takes root, as the tests are run (CI, scripts/test.sh)."""
    die_with_parent()
    if os.getppid() != STARTED_BY:
        return 1  # whoever started this has ended already
    unshare = ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--mount",
               "--propagation", "private"]
    child = subprocess.Popen([*unshare, sys.executable, "-m", "harness", *argv],
                             env=dict(os.environ, **{INSIDE: "1", STARTED_AT: repr(time.time())}),
                             preexec_fn=die_with_parent)
    stopped = []

    def stop(signum, frame):
        stopped.append(signum)
        child.kill()
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)
    status = child.wait()
    if stopped:
        print(f"stopped by {signal.Signals(stopped[0]).name}: the case and every process it "
              f"started ended with it; its work folder is kept", flush=True)
        return 128 + stopped[0]
    return status if status >= 0 else 128 - status


def mount(*args, cwd=None):
    result = subprocess.run(["mount", *map(str, args)], cwd=cwd, capture_output=True, text=True,
                            timeout=30)
    if result.returncode != 0:
        raise Failure(f"mount {' '.join(map(str, args))} failed ({result.returncode}): "
                      f"{result.stderr.strip()}")


def own_tmp(staging, keep):
    """A /tmp of the case's own, gone with its namespaces: empty but for
    those of the folders keep names that are in /tmp, each at its own path
    (a checkout cloned into a folder that mktemp made, and its build, as CI
    may run). The new /tmp is made in staging, a folder not yet there, and
    then moved onto /tmp: mounted there first, it would hide them."""
    tmp = Path("/tmp")
    trees = sorted({Path(tree).resolve() for tree in keep} - {tmp}, key=lambda t: len(t.parts))
    inside = [tree for tree in trees if tmp in tree.parents]
    # The outer folder alone, if one holds the other: a plain bind holds
    # the folders in it, and no mount below (none is made there yet).
    inside = [tree for tree in inside if not any(other in tree.parents for other in inside)]
    if not inside:
        mount("-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmpfs", tmp)
        return
    staging = Path(staging)
    staging.mkdir(parents=True)
    mount("-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmpfs", staging)
    for tree in inside:
        place = staging / tree.relative_to(tmp)
        place.mkdir(parents=True)
        mount("--bind", tree, place)
    mount("--move", staging, tmp)


def read_only(folder):
    """folder, in these namespaces, can no longer be written to."""
    mount("--bind", folder, folder)
    mount("-o", "remount,bind,ro", folder)


class View:
    """A copy-on-write view of a template prefix in folder (an overlay
    mount): view the prefix the case runs in; changes what it wrote there,
    which stays with the work folder when the case fails. The template is
    never written to; it is made read-only for the case first."""

    def __init__(self, template, folder, base):
        started = time.monotonic()
        self.folder = Path(folder)
        self.view = self.folder / "view"
        self.changes = self.folder / "changes"
        scratch = self.folder / "overlay"  # the overlay's own working folder
        for path in (self.view, self.changes, scratch):
            path.mkdir(parents=True)
        # Paths relative to base, the build folder, in which mount runs:
        # none of its options can come from the name of a folder above it.
        layers = {"lowerdir": template, "upperdir": self.changes, "workdir": scratch}
        options = [f"{key}={os.path.relpath(path, base)}" for key, path in layers.items()]
        for option in options:
            if any(c in option.split("=", 1)[1] for c in ",:\\"):
                raise Failure(f"{option}: a folder with ',', ':' or '\\' in its name")
        read_only(template)
        mount("-t", "overlay", "overlay", "-o", ",".join(options), self.view, cwd=base)
        self.set_up_seconds = time.monotonic() - started

    def close(self):
        """Unmounts the view (every process in it has ended)."""
        subprocess.run(["umount", str(self.view)], capture_output=True, timeout=30)


def end_every_other_process():
    """Ends every process of the case's namespaces but this, the first, and
    waits for them: what the case left running (Xvfb, a wineserver, Wine's
    programs) goes now, not at the end of this process."""
    if not inside():
        raise Failure("only the first process of a case's own namespaces ends all the others")
    try:
        os.kill(-1, signal.SIGKILL)
    except ProcessLookupError:
        pass  # there were none
    while True:
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            return


def left_mounted(folder):
    """The problem, if any, that something is still mounted at or under
    folder in this mount namespace (/proc/self/mountinfo, whose paths
    escape a space and the like as \\NNN in octal)."""
    folder = Path(folder).resolve()
    points = []
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        point = Path(re.sub(r"\\([0-7]{3})", lambda m: chr(int(m[1], 8)), line.split()[4]))
        if point == folder or folder in point.parents:
            points.append(str(point))
    return [f"the case passed but left mounted in its work folder: {points}"] if points else []


def remove(folder):
    """Removes a work folder, which holds no mount any more; the problem, if
    anything of it is left."""
    shutil.rmtree(folder, ignore_errors=True)
    if Path(folder).exists():
        left = sorted(str(path.relative_to(folder)) for path in Path(folder).rglob("*"))
        return [f"the case passed but its work folder {folder} is still there, with {left[:8]}"]
    return []
