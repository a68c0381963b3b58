"""Wine for the tests: its settings, a private X display (Xvfb), the tests'
two prefixes and how one is made, and Wine's own start-up failing."""
import os
import select
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from harness.run import WINE_START_FAILURES, Failure
from harness.texts import WINE_TESTS

# Every program of a run shares this one virtual desktop: windows on another
# desktop would not be seen by the gate's scan.
DESKTOP_NAME = "Gate"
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


def stop_wineserver(prefix):
    """Ends every Wine process of this prefix, and of no other."""
    env = wine_env(prefix)
    subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=30)
    subprocess.run(["wineserver", "-w"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=30)


WINE_FONTS = Path("/usr/share/wine/fonts")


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
    boot = subprocess.run(["wineboot", "--init"], env=env, timeout=300,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if boot.returncode != 0:
        raise Failure(f"wineboot failed ({boot.returncode}): {boot.stderr[-2000:]}")
    settings = [(r"HKCU\Software\Wine\Debug", "RelayInclude", RELAY_INCLUDE)]
    if virtual_desktop:
        settings += [(r"HKCU\Software\Wine\Explorer", "Desktop", DESKTOP_NAME),
                     (r"HKCU\Software\Wine\Explorer\Desktops", DESKTOP_NAME, DESKTOP_SIZE)]
    for key, name, value in settings:
        subprocess.run(["wine", "reg", "add", key, "/v", name, "/t", "REG_SZ", "/d", value,
                        "/f"], env=env, check=True, timeout=120,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Debian's Wine does not find its own TrueType fonts (fonts-wine) where
    # they are installed; without Marlett a title bar's buttons are drawn as
    # letters. In the prefix's Fonts folder it finds them.
    fonts = prefix / "drive_c" / "windows" / "Fonts"
    for font in sorted(WINE_FONTS.glob("*.ttf")) if WINE_FONTS.is_dir() else []:
        if fonts.is_dir() and not (fonts / font.name).exists():
            shutil.copy(font, fonts / font.name)
    stop_wineserver(prefix)


def windows_path(path):
    """A Unix path as Wine's Z: drive shows it."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


# The tests' two prefixes in the build folder, one of each kind (ARCH_BITS),
# each made by its own test (wine.prefix, wine.prefix.win64: the fixture of
# every case that runs under Wine).
def test_prefix(build_dir, arch="win32", made=True):
    """The tests' prefix of the kind arch names; with made, one that its
    test has made."""
    prefix = Path(build_dir).resolve() / "wine" / arch
    if made and not (prefix / "system.reg").exists():
        maker = "wine.prefix" + (".win64" if arch == "win64" else "")
        raise Failure(f"no Wine prefix at {prefix}; run the {maker} test first")
    return prefix


def make_prefix(context):
    """The prefix of the context's kind, made afresh (the wine.prefix case)."""
    prefix = test_prefix(context.build_dir, context.arch, made=False)
    xvfb = Xvfb()
    try:
        create_prefix(prefix, xvfb.display, arch=context.arch)
    finally:
        xvfb.stop()
    print(f"Wine prefix ready: {prefix}")
    return []
