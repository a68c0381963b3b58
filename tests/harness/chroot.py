"""The second Wine: Debian 13's Wine 10.0 in a chroot that scripts/deps.sh
wine10 makes, run from this machine. Only Wine's own programs run in it;
Python, Xvfb and the installers' tools are this machine's. The chroot sees
this machine's /proc, /dev and /sys, the case's /tmp with its X server's
socket, and the build and source trees at their own paths, so that every
path the harness hands to Wine means the same on both sides. All of it is
mounted in the case's own mount namespace, and goes with it however the
case ends."""
import os
from pathlib import Path

from harness import namespace
from harness.run import Failure

# The chroot's folder: GATE_WINE10_ROOT (the CMake cache variable, handed to
# every test), or the rule of scripts/deps.sh for a run by hand.
ROOT_VARIABLE = "GATE_WINE10_ROOT"


def default_root():
    cache = os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache"
    return Path(cache) / "devstudio-gate" / "wine10-trixie"


# GATE_WINE10_ROOT as given, and the folder it names, its links resolved
# once: a link in /tmp is gone once the case has a /tmp of its own.
RESOLVED = {}


def root():
    """The chroot, made: a Failure that names the command that makes it
    otherwise."""
    given = os.environ.get(ROOT_VARIABLE) or str(default_root())
    folder = RESOLVED.setdefault(given, Path(given).resolve())
    if not (folder / "usr/bin/wine").is_file():
        raise Failure(f"no Wine 10 chroot at {folder} ({ROOT_VARIABLE}): run "
                      f"scripts/deps.sh wine10 (as root) to make it, or leave Wine 10 out "
                      f"of GATE_WINES")
    return folder


def mount(folder, build_dir, source_dir):
    """Mounts what Wine in the chroot needs, in the current mount namespace,
    which must be the case's own (harness.namespace): this machine's /proc,
    /dev and /sys; the case's own /tmp (its X server's socket); a /run and a
    home of the case's own, so that nothing Wine writes there (its server's
    socket, its menu entries) reaches the chroot or another case; the source
    tree, read-only, and the build tree, each at its own path. The build
    tree is shared with its place here, so that what the case mounts in it
    later (its prefix's view) is seen in the chroot too."""
    namespace.mount("-t", "proc", "proc", folder / "proc")
    for tree in ("/dev", "/sys", "/tmp"):
        namespace.mount("--rbind", tree, folder / tree[1:])
    for scratch in ("run", "root"):
        namespace.mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", folder / scratch)
    # Debian's Wine 10.0 (10.0~repack-6) aborts every process and the
    # wineserver ("free(): invalid pointer") when TMPDIR is set and
    # /run/user/UID is not there.
    (folder / "run" / "user" / str(os.getuid())).mkdir(mode=0o700, parents=True)
    source_dir, build_dir = Path(source_dir).resolve(), Path(build_dir).resolve()
    namespace.mount("--bind", build_dir, build_dir)
    namespace.mount("--make-shared", build_dir)
    # The outer tree first, if one holds the other.
    for tree in sorted((source_dir, build_dir), key=lambda t: len(t.parts)):
        inside = folder / tree.relative_to("/")
        inside.mkdir(parents=True, exist_ok=True)
        namespace.mount("--rbind", tree, inside)
        if tree == source_dir:
            namespace.mount("-o", "remount,bind,ro", inside)
