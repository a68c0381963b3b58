"""Our helper programs under Wine (tests/wine/*.cpp), told what to do a line
at a time: open_windows plays the rest of the desktop, answer_box the user;
and the session that runs them and the gate for one case."""
import codecs
import os
import queue
import re
import subprocess
import tempfile
import threading
from pathlib import Path

from harness import wine
from harness.relay import Gate
from harness.run import ARCH_BITS, Failure, WineStartFailure, phase, run, wait_until
from harness.texts import HELPER_LINES as L
from harness.wine import DESKTOP_SIZE, windows_path

# How long the harness waits for a helper's reply to a command that takes
# effect at once; and for a box, beyond what answer_box itself waits. Both
# are many times what they take with a test on every core of a loaded
# machine, and bound only a failure.
REPLY_SECONDS = 30
BOX_SECONDS = 30

# What Wine may write to the helpers' stderr: its errors, and its warnings
# about windows, so that a window that cannot be made says why.
HELPER_DEBUG = "-all,err+all,warn+win"


class Helper:
    """One of our helper programs, told what to do a line at a time.

    Its first line, "ready bits=B wow64=W screen=WxH acp=N", tells its
    bitness and whether it runs under WoW64, which must be what its build
    (bits) and the prefix's kind make it, the size of the screen it sees,
    which on a virtual desktop must be that desktop's (screen) once Wine's
    explorer has come up for it with the display driver, and names its ANSI
    code page, which is that of every program of the session; what it writes
    after is in that code page. Commands go to it as UTF-8, or with
    ansi_commands in that code page too (answer_box, which compares
    captions with the windows' byte for byte)."""

    def __init__(self, exe, env, name, bits=32, screen=None, keep=None, ansi_commands=False):
        self.name = name
        self.ansi_commands = ansi_commands
        if keep is not None:
            keep.append(self)  # ended and reported by its keeper, even if it fails to start
        # Started once more only when Wine itself says that it failed to
        # start it: nothing of the case has run in it then.
        for attempt in (1, 2):
            self._start(exe, env)
            try:
                with phase(f"{name} start"):
                    ready = self.expect(L["LINE_READY"], 60)
                break
            except Failure:
                said = wine.start_failure(self.messages())
                if said is None:
                    raise
                self.quit()
                if attempt == 2:
                    raise WineStartFailure(f"{name}: Wine failed to start it twice: {said!r}")
                print(f"{name}: Wine failed to start it ({said!r}); starting it once more")
        wow64 = int(bits == 32 and env.get("WINEARCH") == "win64")
        if not ready.startswith(f"{L['LINE_READY']} bits={bits} wow64={wow64} screen="):
            raise Failure(f"{name}: {ready!r}, but it should run {bits}-bit"
                          f"{' under WoW64' if wow64 else ''}")
        seen = ready.split(" screen=", 1)[1].split()[0]
        if screen is not None and seen != screen:
            raise Failure(f"{name}: {ready!r}: a screen of {screen}, the virtual desktop's, "
                          f"was due; the desktop's explorer did not come up with a display "
                          f"driver (see Wine's messages)")

    def _start(self, exe, env):
        self.code_page = None
        self.encoding = "ascii"
        # Wine's messages, of this program and of those Wine starts for it
        # (the first one starts the desktop's explorer), told at the end.
        self.errors = tempfile.TemporaryFile()
        # Debian's wine always starts the 32-bit loader; for a 64-bit
        # program it runs start.exe /exec, which starts the program under
        # wine64 and waits for it, handing on standard input and output.
        self.process = wine.popen(["wine", exe], dict(env, WINEDEBUG=HELPER_DEBUG),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=self.errors)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, args=(self.process, self.lines), daemon=True).start()

    def _read(self, process, lines):
        """Reads process's lines into lines: its own, not those of a second
        start."""
        for data in process.stdout:
            line = data.decode(self.encoding, errors="replace").rstrip("\r\n")
            if self.code_page is None and line.startswith(L["LINE_READY"] + " ") and " acp=" in line:
                self.code_page = int(line.rpartition(" acp=")[2])
                self.encoding = f"cp{self.code_page}"
                try:
                    codecs.lookup(self.encoding)
                except LookupError:
                    self.encoding = "latin-1"  # no worse than bytes for the messages
            lines.put(line)
        lines.put(None)

    def send(self, command):
        encoding = self.encoding if self.ansi_commands else "utf-8"
        self.process.stdin.write((command + "\n").encode(encoding))
        self.process.stdin.flush()

    def expect(self, start, seconds):
        """The next line, which must begin with start."""
        try:
            line = self.lines.get(timeout=seconds)
        except queue.Empty:
            raise Failure(f"{self.name}: no answer within {seconds} s (waited for {start!r})")
        if line is None:
            raise Failure(f"{self.name} ended (waited for {start!r})")
        if not line.startswith(start):
            raise Failure(f"{self.name}: {line!r} where {start!r} was due")
        return line

    def quit(self):
        if self.process.poll() is None:
            try:
                self.send(L["CMD_QUIT"])
                self.process.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()

    def messages(self):
        """What Wine wrote to its stderr so far."""
        self.errors.seek(0)
        return self.errors.read().decode("utf-8", errors="replace")


class OpenWindows:
    """The titled windows of other programs."""

    def __init__(self, exe, env, bits=32, screen=None, keep=None):
        self.helper = Helper(exe, env, "open_windows", bits, screen, keep)
        self.code_page = self.helper.code_page

    def open(self, show, title):
        """An ANSI window, shown, hidden, minimized, or hung: shown, on a
        thread that never reads its messages again."""
        return self._opened(f"{L['CMD_OPEN']} {show} {title}", show, title)

    def open_unicode(self, show, title, escaped=False):
        """A Unicode window; its title goes to the helper as UTF-8, or with
        escaped, as ASCII with \\uXXXX for every other UTF-16 unit."""
        text = title.replace("\\", "\\\\")
        if escaped:
            data = text.encode("utf-16-le")
            units = [int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2)]
            text = "".join(chr(u) if u < 0x80 else f"\\u{u:04X}" for u in units)
        return self._opened(f"{L['CMD_OPEN_UNICODE']} {show} {text}", show, title)

    def _opened(self, command, show, title):
        self.helper.send(command)
        line = self.helper.expect(L["REPLY_OPENED"] + " ", REPLY_SECONDS)
        want = {"shown": "visible=1 iconic=0", "hidden": "visible=0 iconic=0",
                "minimized": "visible=1 iconic=1", "hung": "visible=1 iconic=0"}[show]
        if not line.endswith(want):
            raise Failure(f"window {title!r} should be {show}: {line!r}")
        return int(line.split()[1])

    def close(self, number):
        self.helper.send(f"{L['CMD_CLOSE']} {number}")
        self.helper.expect(f"{L['REPLY_CLOSED']} {number}", REPLY_SECONDS)

    def handle(self, number):
        """Window number's handle, as hex."""
        self.helper.send(f"{L['CMD_WINDOW']} {number}")
        return self.helper.expect(f"{L['CMD_WINDOW']} {number} ", REPLY_SECONDS).split()[2]

    def read_title(self, handle):
        """Any window's title read as the gate reads it: (what
        GetWindowTextLengthA said, the bytes GetWindowTextA gave)."""
        self.helper.send(f"{L['CMD_READ']} {handle}")
        line = self.helper.expect(L["REPLY_TITLE"] + " ", REPLY_SECONDS)
        fields = dict(f.split("=", 1) for f in line.split()[1:])
        return int(fields["length"]), bytes.fromhex(fields["bytes"])

    def answers(self, number):
        """Whether window number answers a message sent to it in time
        (kPingMilliseconds)."""
        self.helper.send(f"{L['CMD_PING']} {number}")
        line = self.helper.expect(f"{L['CMD_PING']} {number} ", REPLY_SECONDS)
        return line.endswith(" " + L["REPLY_PING_ANSWERED"])

    # The desktop-wide hooks of refuse_boxes.dll: each box of the gate not
    # made (MessageBoxA answers -1), or ended with no button as it is about
    # to be shown (MessageBoxA answers 0); and what the helper says once set.
    BOX_HOOKS = {"refuse": (L["CMD_REFUSE_BOXES"], L["REPLY_REFUSING_BOXES"]),
                 "end": (L["CMD_END_BOXES"], L["REPLY_ENDING_BOXES"])}

    def hook_boxes(self, dll, how):
        """From now on no box of the gate can be shown, in the way how names
        (see BOX_HOOKS)."""
        command, done = self.BOX_HOOKS[how]
        self.helper.send(f"{command} {windows_path(dll)}")
        line = self.helper.expect("", REPLY_SECONDS)
        if line != done:
            raise Failure(f"the hook that keeps boxes from being shown ({how}) was not set: "
                          f"{line!r}")



BOX_LINE = re.compile(L["REPLY_BOX"] + r" class=(?P<cls>\S+) owner=(?P<owner>\d) topmost=(?P<topmost>\d) "
                      r"rect=(?P<rect>\S+) icon=(?P<icon>\S+) wow64=(?P<wow64>\S+) buttons=(?P<buttons>\S*) "
                      r"text=(?P<text>.*)$")

STATE_LINE = re.compile(L["REPLY_STATE"] + r" foreground=(?P<foreground>\S+) active=(?P<active>\S+) "
                        r"focus=(?P<focus>-?\d+) ok=(?P<ok>-?\d+,-?\d+) "
                        r"cancel=(?P<cancel>-?\d+,-?\d+) fgexe=(?P<fgexe>\S+) fgtitle=(?P<fgtitle>.*)$")


class AnswerBox:
    """Reads the gate's boxes and answers them."""

    def __init__(self, exe, env, bits=32, screen=None, keep=None):
        self.helper = Helper(exe, env, "answer_box", bits, screen, keep, ansi_commands=True)

    # The box's line comes once the box is up (answer_box waits up to the
    # seconds it is told) and its icon painted (up to kIconSeconds more).
    def _box(self, seconds=BOX_SECONDS, none_is_failure=True):
        line = self.helper.expect("", seconds + L["kIconSeconds"] + REPLY_SECONDS)
        if line == L["REPLY_NO_BOX"]:
            if none_is_failure:
                raise Failure("no box came up")
            return None
        match = BOX_LINE.match(line)
        if not match:
            raise Failure(f"answer_box: {line!r}")
        box = match.groupdict()
        box["rect"] = [int(v) for v in box["rect"].split(",")]
        return box

    # caption: of an installer's own box; the gate's by default.
    def look(self, caption=""):
        """What the box on screen shows; it stays up."""
        self.helper.send(f"{L['CMD_LOOK']} {BOX_SECONDS} {caption}")
        return self._box()

    def showing(self, seconds, caption=""):
        """The box on screen within seconds, left up; None when none came up."""
        self.helper.send(f"{L['CMD_LOOK']} {seconds} {caption}")
        return self._box(seconds, none_is_failure=False)

    def state(self, caption=""):
        """How the box on screen came up (answer_box's state line, as a dict:
        foreground, active, focus, ok and cancel as (x, y) on the screen,
        fgexe, fgtitle); it stays up."""
        self.helper.send(f"{L['CMD_STATE']} {BOX_SECONDS} {caption}")
        line = self.helper.expect("", BOX_SECONDS + L["kIconSeconds"] + REPLY_SECONDS)
        if line == L["REPLY_NO_BOX"]:
            raise Failure("no box came up")
        match = STATE_LINE.match(line)
        if not match:
            raise Failure(f"answer_box: {line!r}")
        state = match.groupdict()
        state["focus"] = int(state["focus"])
        for button in ("ok", "cancel"):
            state[button] = tuple(int(v) for v in state[button].split(","))
        return state

    def gone(self, seconds):
        """Whether the box of the last state went within seconds."""
        self.helper.send(f"{L['CMD_GONE']} {seconds}")
        line = self.helper.expect("", seconds + REPLY_SECONDS)
        if line not in (L["REPLY_ANSWERED"], L["REPLY_STUCK"]):
            raise Failure(f"answer_box: {line!r}")
        return line == L["REPLY_ANSWERED"]

    def texts(self, caption):
        """The texts the window whose caption begins with caption shows now
        (a wizard's page), buttons left out; None when there is none."""
        self.helper.send(f"{L['CMD_TEXTS']} {caption}")
        line = self.helper.expect("", REPLY_SECONDS)
        if line == L["REPLY_NO_WINDOW"]:
            return None
        word, _, texts = line.partition(" ")
        if word != L["REPLY_TEXTS"]:
            raise Failure(f"answer_box: {line!r}")
        return texts.split("|")

    def press(self, label, caption, seconds=60, session=None):
        """Clicks the button labelled label (without its &) in the window
        whose caption begins with caption, once it is there and enabled;
        with session, by a real click (Session.click) at its place."""
        command = L["CMD_POINT"] if session else L["CMD_PRESS"]
        self.helper.send(f"{command} {label} {seconds} {caption}")
        line = self.helper.expect("", seconds + REPLY_SECONDS)
        if session and line.startswith(L["REPLY_AT"] + " "):
            session.click(*(int(v) for v in line.split()[1].split(",")))
        elif line != L["REPLY_PRESSED"]:
            raise Failure(f"no button {label!r} to press in {caption!r}: {line!r}")

    def cancel_until_ended(self, process, seconds):
        """Answers every box that comes up with Cancel until process has
        ended, looking once more after its end, for up to seconds; the
        boxes answered."""
        boxes = []

        def ended():
            done = process.poll() is not None
            box = self.showing(1)
            if box is not None:
                boxes.append(box)
                self.answer("cancel")
            return done
        wait_until(ended, seconds, step=0)
        return boxes

    def answer(self, how, caption=""):
        """Answers the box on screen (ok, cancel, close, wmclose, esc)."""
        self.helper.send(f"{L['CMD_ANSWER']} {how} {BOX_SECONDS} {caption}")
        box = self._box()
        self.helper.expect(L["REPLY_ANSWERED"], BOX_SECONDS + REPLY_SECONDS)
        return box



def helper_exe(build_dir, name, bits=32):
    """A helper program or DLL of ours, as built; the 64-bit builds are in a
    folder of their own."""
    return Path(build_dir) / "tests/wine" / ("x86_64" if bits == 64 else "") / name


class Session:
    """Xvfb, wineserver and the helpers for one test; ends them all. The
    helpers play the desktop's own programs, so they are of the bitness
    native to the prefix's kind (arch); the gate is 32-bit on either."""

    def __init__(self, prefix, build_dir, arch="win32", locale=None, gate_exe=None):
        self.prefix = Path(prefix)
        self.build_dir = Path(build_dir)
        # The shipped program, or a copy of it (a signed one, say).
        self.gate_exe = Path(gate_exe or self.build_dir / "devstudio-gate.exe")
        self.arch = arch
        self.bits = ARCH_BITS[arch]
        with phase("Xvfb"):
            self.xvfb = wine.Xvfb()
        self.env = wine.wine_env(self.prefix, self.xvfb.display, arch=arch)
        # Wine takes a program's ANSI code page from the locale it starts
        # with; every program of the session gets the same.
        if locale is not None:
            self.env["LC_ALL"] = locale
        self.helpers = []

    @classmethod
    def of(cls, context, locale=None, gate_exe=None):
        """The session of a case, in the tests' prefix of its kind."""
        return cls(wine.test_prefix(context.build_dir, context.arch), context.build_dir,
                   context.arch, locale, gate_exe)

    def open_windows(self, bits=None):
        bits = bits or self.bits
        return OpenWindows(helper_exe(self.build_dir, "open_windows.exe", bits), self.env, bits,
                       DESKTOP_SIZE, self.helpers)

    def answer_box(self):
        return AnswerBox(helper_exe(self.build_dir, "answer_box.exe", self.bits), self.env, self.bits,
                    DESKTOP_SIZE, self.helpers)

    def gate(self, hold_after_first_scan=False):
        return Gate(self.gate_exe, self.env, hold_after_first_scan)

    def click(self, x, y):
        """One press and release of the left mouse button at (x, y) of the
        virtual desktop, through the X server (XTEST), as a user's mouse
        gives it: Wine sees it as it sees a hand's click, unlike a message
        posted to the button."""
        left, top = self.desktop_origin()
        run(["xdotool", "mousemove", "--sync", str(left + x), str(top + y), "click", "1"],
            env=dict(os.environ, DISPLAY=self.xvfb.display), timeout=30)

    def desktop_origin(self):
        """Where the virtual desktop's X window is on the X screen."""
        env = dict(os.environ, DISPLAY=self.xvfb.display)
        width, height = DESKTOP_SIZE.split("x")
        ids = run(["xdotool", "search", "--onlyvisible", "--name", "Wine desktop"], env=env,
                  timeout=30, check=False).stdout.split()
        for window in ids:
            geometry = dict(line.split("=", 1) for line in run(
                ["xdotool", "getwindowgeometry", "--shell", window], env=env,
                timeout=30).stdout.split())
            if (geometry["WIDTH"], geometry["HEIGHT"]) == (width, height):
                return int(geometry["X"]), int(geometry["Y"])
        raise Failure(f"no X window of the virtual desktop ({DESKTOP_SIZE}) among {ids}")

    def screenshot(self, path, crop=None):
        """The X screen, or the rectangle (left, top, right, bottom) of it."""
        command = ["import", "-display", self.xvfb.display, "-window", "root"]
        if crop:
            left, top, right, bottom = crop
            command += ["-crop", f"{right - left}x{bottom - top}+{left}+{top}", "+repage"]
        subprocess.run(command + [str(path)], check=True, timeout=60)

    def end_wine(self):
        """Ends the helpers and the wineserver, and with it every Wine
        program of the session; the wineserver writes the registry's files
        as it ends."""
        with phase("teardown: helpers quit"):
            for helper in self.helpers:
                helper.quit()
        with phase("teardown: wineserver"):
            wine.stop_wineserver(self.prefix, at_once=True)

    def close(self):
        self.end_wine()
        with phase("teardown: Xvfb"):
            self.xvfb.stop()
        # Shown by ctest only when the test fails.
        for helper in self.helpers:
            for line in helper.messages().splitlines():
                print(f"{helper.name} stderr: {line}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
