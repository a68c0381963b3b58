"""Wine for the tests: the Wines a case can run under (WINES, the one
object through which every Wine program is started), its settings, a
private X display (Xvfb), the prefixes' templates and how one is made, and
Wine's own start-up failing."""
import json
import os
import select
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from harness import chroot
from harness.run import SOURCE_DIR, WINE_START_FAILURES, Failure, phase
from harness.texts import WINE_TESTS

# The names a command line may start with to run a program of Wine's: run
# by the Wine of the case (Wine.command), never by name alone.
WINE_PROGRAMS = {"wine", "wine64", "wineboot", "wineserver", "msiexec", "regedit"}


class Wine:
    """A Wine the tests run under, by the name GATE_WINES gives it (CMake's
    cache): where its templates are, how one of its programs is started, and
    what it needs mounted in a case's namespace. This one is the host's Wine,
    whose programs run as they are. Its tests keep the plain names
    (SUITE.CASE, SUITE.CASE.win64); another Wine's end in .wineNAME."""

    def __init__(self, name, version, plain_names=False):
        self.name = name
        self.version = version  # what wine --version begins with
        self.label = f"wine{name}"
        self.suffix = "" if plain_names else f".wine{name}"

    def command(self, argv, env):
        """The command line and environment that run argv (a Wine program
        and its arguments, as WINE_PROGRAMS names them) with env."""
        return [str(a) for a in argv], env

    def mount(self, build_dir):
        """What this Wine needs mounted, done once in a case's own mount
        namespace (harness.namespace) before any of its programs runs."""

    def trees(self):
        """The folders of this machine that this Wine's programs run from,
        which a case's own /tmp keeps where they are in /tmp."""
        return ()

    def template(self, build_dir, arch):
        """The template prefix of the kind arch names, made by wine.prefix."""
        return Path(build_dir).resolve() / "wine" / self.name / arch

    def fonts(self):
        """Where this Wine's own TrueType fonts are (fonts-wine)."""
        return Path("/usr/share/wine/fonts")

    def differs(self, what):
        """This Wine's own answer where the Wines differ (DIFFERENCES)."""
        return DIFFERENCES[what][self.name]


class ChrootWine(Wine):
    """Debian 13's Wine 10.0, in the chroot that scripts/deps.sh wine10
    makes (harness.chroot): each program is started in it, in the folder its
    starter is in, which the case's mounts show at the same path there."""

    def command(self, argv, env):
        # The starter's folder is passed in as a shell finds it, which is
        # where Popen's cwd put it: chroot itself starts in /.
        return ["/bin/sh", "-c", 'exec chroot "$0" /usr/bin/env -C "$(pwd -P)" "$@"',
                str(chroot.root()), *map(str, argv)], env

    def trees(self):
        return (chroot.root(),)

    def mount(self, build_dir):
        chroot.mount(chroot.root(), build_dir, SOURCE_DIR)

    def fonts(self):
        return chroot.root() / "usr/share/wine/fonts"


WINES = {"8": Wine("8", "wine-8.0", plain_names=True), "10": ChrootWine("10", "wine-10.0")}
DEFAULT_WINE = "8"

# What the two Wines do differently, each Wine's own answer, by what it is
# about; every entry is in docs/testing.md.
DIFFERENCES = {
    # The prefix user's %TEMP%, in the user's profile folder (Windows' own
    # since Vista is AppData\Local\Temp).
    "user_temp": {"8": "Temp", "10": "AppData/Local/Temp"},
    # The DLLs that Wine itself loads into every program before its first
    # line, by the search path a program starts with (its own folder first),
    # of those the planting tests plant: under Wine 10 user32 loads uxtheme
    # as it is set up; Wine 8 loads it later, at the first scan.
    "loaded_before_the_program": {"8": set(), "10": {"uxtheme.dll"}},
}
# The Wine of this run: the case's (--wine), or the default one.
CURRENT = [WINES[DEFAULT_WINE]]


def use(name):
    """Makes the Wine named the one every program of this run is started by."""
    if name not in WINES:
        raise Failure(f"no Wine {name!r}: the harness knows {sorted(WINES)}")
    CURRENT[0] = WINES[name]
    return CURRENT[0]


def current():
    return CURRENT[0]


def command(argv, env=None):
    """argv (starting with one of WINE_PROGRAMS) as the current Wine runs it."""
    return current().command(argv, dict(os.environ) if env is None else env)


def popen(argv, env=None, **options):
    """A Wine program started by the current Wine (subprocess.Popen's options)."""
    argv, env = command(argv, env)
    return subprocess.Popen(argv, env=env, **options)

# Every program of a run shares this one virtual desktop: windows on another
# desktop would not be seen by the gate's scan. Named as a user's interactive
# desktop is on Windows (WinSta0\Default), which a program started with
# lpDesktop "winsta0\default" is put on, as the check's probe is.
DESKTOP_NAME = "Default"
DESKTOP_SIZE = "800x600"

# The only calls Wine is to log: a scan each, a box each.
RELAY_INCLUDE = "user32.EnumWindows;user32.MessageBoxA"


# Wine's settings, shared with the build's run of the Inno Setup compiler.
WINE_SETTINGS = dict(line.split("=", 1) for line in (WINE_TESTS / "wine.env").read_text().splitlines()
                     if line and not line.startswith("#"))


# What Wine writes when it could not set up a new process: under load, the
# address range it reserves for every process was taken before it could map
# it (without Debian's preloaders). Nothing of the program has run then.
START_FAILURE_MARKS = ("failed to map the shared user data", "virtual_alloc_first_teb")


def start_failure(text):
    """The line of text in which Wine says it failed to start a program, if
    any; noted for the case's report (run.WINE_START_FAILURES)."""
    for line in text.splitlines():
        if any(mark in line for mark in START_FAILURE_MARKS):
            WINE_START_FAILURES.append(line.strip())
            return line.strip()
    return None


def wine_env(prefix, display=None, debug=None, arch=None):
    env = dict(os.environ)
    env.update(WINE_SETTINGS)
    env["WINEPREFIX"] = str(prefix)
    env.update({k: v for k, v in (("WINEARCH", arch), ("WINEDEBUG", debug)) if v is not None})
    if display is not None:
        env["DISPLAY"] = display
    return env


class Xvfb:
    """A private X server; the display number is the first free one."""

    def __init__(self, size="1024x768x24", seconds=20):
        read_end, write_end = os.pipe()
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=self.errors,
            start_new_session=True)
        os.close(write_end)
        # Xvfb writes the number and its newline in two writes, and exits
        # ("Cannot write display number") if the second finds the pipe
        # closed: so it is read to the newline, not to the first write.
        seen = b""
        deadline = time.monotonic() + seconds
        while not seen.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            data = os.read(read_end, 64) if ready else b""
            if not data:
                break
            seen += data
        os.close(read_end)
        number = seen.decode(errors="replace").strip()
        if not seen.endswith(b"\n") or not number.isdigit() or self.process.poll() is not None:
            self.stop()
            raise Failure(f"Xvfb did not come up: waited up to {seconds} s for its display "
                          f"number and newline, and it wrote {seen!r}; exit status "
                          f"{self.process.returncode}; its messages: {self.messages()[-1000:]!r}")
        self.display = ":" + number

    def messages(self):
        """What Xvfb has written to its stderr so far."""
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def stop_wineserver(prefix, at_once=False):
    """Ends every Wine process of this prefix, and of no other. Plain -k
    asks the wineserver to end its programs and then looks at 50 ms, 100 ms
    more and so on until it has gone, which took 0.75 s each time; with
    at_once it gets SIGTERM (-k15), on which it writes the registry's files
    and exits, and each of its programs ends as its connection to it
    closes. -w then waits for its end."""
    for option in ("-k15" if at_once else "-k", "-w"):
        popen(["wineserver", option], wine_env(prefix), stdout=subprocess.DEVNULL,
              stderr=subprocess.DEVNULL).wait(30)


def create_prefix(prefix, display, virtual_desktop=True, arch="win32"):
    """A fresh prefix of the kind arch names (see ARCH_BITS): relay log
    limited to the gate's calls, and (unless told otherwise) every program on
    the one named virtual desktop. Both kinds get the same settings."""
    prefix = Path(prefix)
    if prefix.exists():
        stop_wineserver(prefix)
        shutil.rmtree(prefix)
    prefix.parent.mkdir(parents=True, exist_ok=True)
    env = wine_env(prefix, display, arch=arch)
    argv, boot_env = command(["wineboot", "--init"], env)
    with phase("wineboot --init"):
        boot = subprocess.run(argv, env=boot_env, timeout=300,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if boot.returncode != 0:
        raise Failure(f"wineboot failed ({boot.returncode}): {boot.stderr[-2000:]}")
    settings = [(r"HKCU\Software\Wine\Debug", "RelayInclude", RELAY_INCLUDE)]
    if virtual_desktop:
        settings += [(r"HKCU\Software\Wine\Explorer", "Desktop", DESKTOP_NAME),
                     (r"HKCU\Software\Wine\Explorer\Desktops", DESKTOP_NAME, DESKTOP_SIZE)]
    for key, name, value in settings:
        argv, env = command(["wine", "reg", "add", key, "/v", name, "/t", "REG_SZ", "/d", value,
                             "/f"], env)
        with phase("wine reg add"):
            subprocess.run(argv, env=env, check=True, timeout=120,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Debian's Wine does not find its own TrueType fonts (fonts-wine) where
    # they are installed; without Marlett a title bar's buttons are drawn as
    # letters. In the prefix's Fonts folder it finds them.
    fonts = prefix / "drive_c" / "windows" / "Fonts"
    own = current().fonts()
    for font in sorted(own.glob("*.ttf")) if own.is_dir() else []:
        if fonts.is_dir() and not (fonts / font.name).exists():
            shutil.copy(font, fonts / font.name)
    with phase("wineserver -k"):
        stop_wineserver(prefix)


def windows_path(path):
    """A Unix path as Wine's Z: drive shows it."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


# The prefix the running case runs in, by its kind: its own view of the
# template (harness.namespace.View), set by run.run_case.
CASE_PREFIX = {}


def test_prefix(build_dir, arch="win32", made=True):
    """The prefix a case runs in: its own copy-on-write view of the template
    of its kind (arch, see ARCH_BITS) for the current Wine; outside a case,
    the template itself. With made, one that its wine.prefix test has made."""
    if CASE_PREFIX:
        if arch not in CASE_PREFIX:
            raise Failure(f"this case runs in a {list(CASE_PREFIX)[0]} prefix, not {arch}")
        return CASE_PREFIX[arch]
    prefix = current().template(build_dir, arch)
    if made and not (prefix / "system.reg").exists():
        maker = "wine.prefix" + (".win64" if arch == "win64" else "") + current().suffix
        raise Failure(f"no Wine prefix at {prefix}; run the {maker} test first")
    return prefix


def record_path(template):
    """Where the record of a template, taken as it was made, is kept."""
    return template.with_name(template.name + ".record.json")


def record_of(template):
    """Every entry of the template: its type and mode, size, and the times
    of its last change of contents and of anything about it (ctime, which
    no program can set back)."""
    info = template.lstat()
    entries = {".": [info.st_mode, info.st_size, info.st_mtime_ns, info.st_ctime_ns]}
    for folder, names, files in os.walk(template):
        for name in names + files:
            path = Path(folder, name)
            info = path.lstat()
            entries[str(path.relative_to(template))] = [
                info.st_mode, info.st_size, info.st_mtime_ns, info.st_ctime_ns]
    return entries


def make_prefix(context):
    """The template of the context's kind and Wine, made afresh, and its
    record (the wine.prefix case)."""
    prefix = test_prefix(context.build_dir, context.arch, made=False)
    record_path(prefix).unlink(missing_ok=True)
    xvfb = Xvfb()
    try:
        create_prefix(prefix, xvfb.display, arch=context.arch)
    finally:
        xvfb.stop()
    record_path(prefix).write_text(json.dumps(record_of(prefix)))
    print(f"Wine prefix ready: {prefix}")
    return []


def check_template(context):
    """The template as its record says it was made: no case changed it (the
    wine.prefix_unchanged case, after every other)."""
    prefix = test_prefix(context.build_dir, context.arch, made=False)
    record = record_path(prefix)
    if not record.is_file():
        return [f"no record of the template {prefix}: its wine.prefix test did not make it"]
    was, now = json.loads(record.read_text()), record_of(prefix)
    changed = sorted(name for name in was.keys() & now.keys() if was[name] != now[name])
    gone, added = sorted(was.keys() - now.keys()), sorted(now.keys() - was.keys())
    problems = [f"{what} since it was made ({len(names)}): {names[:10]}"
                for what, names in (("changed", changed), ("removed", gone), ("added", added))
                if names]
    print(f"{prefix}: {len(now)} entries, as made" if not problems else "")
    return [f"the template {prefix} was written to: {p}" for p in problems]
