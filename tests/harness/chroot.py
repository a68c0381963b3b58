"""The second Wine: Debian 13's Wine 10.0 in a chroot that scripts/deps.sh
wine10 makes, run from this machine. Only Wine's own programs run in it;
Python, Xvfb and the installers' tools are this machine's. The chroot sees
this machine's /proc, /dev and /sys, its X sockets, and the build and
source trees at their own paths, so that every path the harness hands to
Wine means the same on both sides. All of it is mounted in the case's own
mount namespace, and goes with it however the case ends."""
import os
import subprocess
from pathlib import Path

from harness.run import Failure

# The chroot's folder: GATE_WINE10_ROOT (the CMake cache variable, handed to
# every test), or the rule of scripts/deps.sh for a run by hand.
ROOT_VARIABLE = "GATE_WINE10_ROOT"


def default_root():
    cache = os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache"
    return Path(cache) / "devstudio-gate" / "wine10-trixie"


def root():
    """The chroot, made: a Failure that names the command that makes it
    otherwise."""
    folder = Path(os.environ.get(ROOT_VARIABLE) or default_root())
    if not (folder / "usr/bin/wine").is_file():
        raise Failure(f"no Wine 10 chroot at {folder} ({ROOT_VARIABLE}): run "
                      f"scripts/deps.sh wine10 (as root) to make it, or leave Wine 10 out "
                      f"of GATE_WINES")
    return folder


def _mount(*args):
    subprocess.run(["mount", *map(str, args)], check=True, timeout=30,
                   stdin=subprocess.DEVNULL, capture_output=True)


def mount(folder, trees):
    """Mounts in the current mount namespace, which must be the case's own
    and private, what Wine in the chroot needs: this machine's /proc, /dev
    and /sys; a /tmp, /run and home of the case's own, so that nothing Wine
    writes there (its server's socket, its menu entries) reaches the chroot
    or another case; the X sockets; and each of trees at its own path."""
    _mount("-t", "proc", "proc", folder / "proc")
    _mount("--rbind", "/dev", folder / "dev")
    _mount("--rbind", "/sys", folder / "sys")
    for scratch in ("tmp", "run", "root"):
        _mount("-t", "tmpfs", "-o", "mode=1777" if scratch == "tmp" else "mode=0755",
               "tmpfs", folder / scratch)
    # Debian's Wine 10.0 (10.0~repack-6) aborts every process and the
    # wineserver ("free(): invalid pointer") when TMPDIR is set and
    # /run/user/UID is not there.
    (folder / "run" / "user" / str(os.getuid())).mkdir(mode=0o700, parents=True)
    # Made here as Xvfb makes it, if no X server has run yet.
    sockets = Path("/tmp/.X11-unix")
    if not sockets.is_dir():
        sockets.mkdir(parents=True)
        sockets.chmod(0o1777)
    bound = []
    for tree in sorted(Path(t).resolve() for t in [sockets, *trees]):
        if any(tree.is_relative_to(outer) for outer in bound):
            continue  # seen through the tree it is in
        inside = folder / tree.relative_to("/")
        inside.mkdir(parents=True, exist_ok=True)
        _mount("--rbind", tree, inside)
        bound.append(tree)


def command(folder, argv, cwd=None):
    """argv run in the chroot, in cwd (by default this process's): a folder
    of the trees that mount bound in."""
    return ["chroot", str(folder), "/usr/bin/env", "-C", str(cwd or os.getcwd()),
            *map(str, argv)]


def fonts(folder):
    """The chroot's own fonts of Wine (fonts-wine)."""
    return folder / "usr/share/wine/fonts"
