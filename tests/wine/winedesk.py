"""A private Wine desktop for running the gate: its own X display (Xvfb),
its own Wine prefix, the helper programs that play the rest of the desktop
and the user, and the gate's own account of its calls (Wine's relay log).
Also what every driver shares around it: the box texts, one way to run a
command, and the report that ends a test.

Used by the Wine tests, the signing and release tests, the benchmark under
Wine and the demonstration."""
import argparse
import codecs
import collections
import ctypes
import fcntl
import os
import queue
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


class Failure(Exception):
    pass


def _header_constants(path):
    """The constexpr texts and numbers of a C++ header, by name."""
    source = path.read_text()
    found = {}
    texts = r'constexpr char (\w+)\[\] =\s*((?:"[^"\\\n]*"\s*)+);'  # no escapes in them
    for name, literals in re.findall(texts, source):
        found[name] = "".join(re.findall(r'"([^"]*)"', literals))
    for name, number in re.findall(r"constexpr unsigned (\w+) = (0x[0-9a-fA-F]+|\d+);", source):
        found[name] = int(number, 0)
    return found


# The box texts and styles, from the header the C++ tests and helpers use.
_BOX = _header_constants(HERE / "box_texts.h")
CAPTION = _BOX["kCaption"]
WARNING_TEXT = _BOX["kWarningText"]
ERROR_TEXT = _BOX["kErrorText"]
WARNING_STYLE = _BOX["kWarningStyle"]  # OK/Cancel, exclamation icon
ERROR_STYLE = _BOX["kErrorStyle"]      # OK/Cancel, stop icon

# Developer Studio's window as the tests and the demonstration open it: the
# phrase alone, and a title as it shows a project.
DEVSTUDIO = "Microsoft Developer Studio"
PROJECT_TITLE = "Velmo - " + DEVSTUDIO + " - [gate.cpp]"

# Every program of a run shares this one virtual desktop: windows on another
# desktop would not be seen by the gate's scan.
DESKTOP_NAME = "Gate"
DESKTOP_SIZE = "800x600"

# The only calls Wine is to log: a scan each, a box each.
RELAY_INCLUDE = "user32.EnumWindows;user32.MessageBoxA"


LIBC = ctypes.CDLL(None, use_errno=True)  # for tee(2): a look into a pipe


# The kinds of Windows a prefix can be: 32-bit, or 64-bit with 32-bit
# programs such as the gate under WoW64; and the bitness of the programs
# native to each.
ARCH_BITS = {"win32": 32, "win64": 64}


# Wine's settings, shared with the build's run of the Inno Setup compiler.
WINE_SETTINGS = dict(line.split("=", 1) for line in (HERE / "wine.env").read_text().splitlines()
                     if line and not line.startswith("#"))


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
    after is in that code page. Commands go to it as UTF-8."""

    def __init__(self, exe, env, name, bits=32, screen=None, keep=None):
        self.name = name
        self.code_page = None
        # Wine's messages, of this program and of those Wine starts for it
        # (the first one starts the desktop's explorer), told at the end.
        self.errors = tempfile.TemporaryFile()
        # Debian's wine always starts the 32-bit loader; for a 64-bit
        # program it runs start.exe /exec, which starts the program under
        # wine64 and waits for it, handing on standard input and output.
        self.process = subprocess.Popen(["wine", str(exe)], env=dict(env, WINEDEBUG=HELPER_DEBUG),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.errors)
        if keep is not None:
            keep.append(self)  # ended and reported by its keeper, even if it fails to start
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        wow64 = int(bits == 32 and env.get("WINEARCH") == "win64")
        ready = self.expect("ready", 60)
        if not ready.startswith(f"ready bits={bits} wow64={wow64} screen="):
            raise Failure(f"{name}: {ready!r}, but it should run {bits}-bit"
                          f"{' under WoW64' if wow64 else ''}")
        seen = ready.split(" screen=", 1)[1].split()[0]
        if screen is not None and seen != screen:
            raise Failure(f"{name}: {ready!r}: a screen of {screen}, the virtual desktop's, "
                          f"was due; the desktop's explorer did not come up with a display "
                          f"driver (see Wine's messages)")

    def _read(self):
        encoding = "ascii"
        for data in self.process.stdout:
            line = data.decode(encoding, errors="replace").rstrip("\r\n")
            if self.code_page is None and line.startswith("ready ") and " acp=" in line:
                self.code_page = int(line.rpartition(" acp=")[2])
                encoding = f"cp{self.code_page}"
                try:
                    codecs.lookup(encoding)
                except LookupError:
                    encoding = "latin-1"  # no worse than bytes for the messages
            self.lines.put(line)
        self.lines.put(None)

    def send(self, command):
        self.process.stdin.write((command + "\n").encode("utf-8"))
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
                self.send("quit")
                self.process.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()

    def messages(self):
        """What Wine wrote to its stderr so far."""
        self.errors.seek(0)
        return self.errors.read().decode("utf-8", errors="replace")


class Desktop:
    """The titled windows of other programs."""

    def __init__(self, exe, env, bits=32, screen=None, keep=None):
        self.helper = Helper(exe, env, "open_windows", bits, screen, keep)
        self.code_page = self.helper.code_page

    def open(self, show, title):
        """An ANSI window, shown, hidden, minimized, or hung: shown, on a
        thread that never reads its messages again."""
        return self._opened(f"open {show} {title}", show, title)

    def open_unicode(self, show, title, escaped=False):
        """A Unicode window; its title goes to the helper as UTF-8, or with
        escaped, as ASCII with \\uXXXX for every other UTF-16 unit."""
        text = title.replace("\\", "\\\\")
        if escaped:
            data = text.encode("utf-16-le")
            units = [int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2)]
            text = "".join(chr(u) if u < 0x80 else f"\\u{u:04X}" for u in units)
        return self._opened(f"open-unicode {show} {text}", show, title)

    def _opened(self, command, show, title):
        self.helper.send(command)
        line = self.helper.expect("opened ", 30)
        want = {"shown": "visible=1 iconic=0", "hidden": "visible=0 iconic=0",
                "minimized": "visible=1 iconic=1", "hung": "visible=1 iconic=0"}[show]
        if not line.endswith(want):
            raise Failure(f"window {title!r} should be {show}: {line!r}")
        return int(line.split()[1])

    def close(self, number):
        self.helper.send(f"close {number}")
        self.helper.expect(f"closed {number}", 30)

    def handle(self, number):
        """Window number's handle, as hex."""
        self.helper.send(f"window {number}")
        return self.helper.expect(f"window {number} ", 30).split()[2]

    def read_title(self, handle):
        """Any window's title read as the gate reads it: (what
        GetWindowTextLengthA said, the bytes GetWindowTextA gave)."""
        self.helper.send(f"read {handle}")
        fields = dict(f.split("=", 1) for f in self.helper.expect("title ", 30).split()[1:])
        return int(fields["length"]), bytes.fromhex(fields["bytes"])

    def answers(self, number):
        """Whether window number answers a message sent to it within 2 s."""
        self.helper.send(f"ping {number}")
        line = self.helper.expect(f"ping {number} ", 30)
        return line.endswith(" answered")

    # The desktop-wide hooks of refuse_boxes.dll: each box of the gate not
    # made (MessageBoxA answers -1), or ended with no button as it is about
    # to be shown (MessageBoxA answers 0); and what the helper says once set.
    BOX_HOOKS = {"refuse": ("refuse-boxes", "refusing boxes"),
                 "end": ("end-boxes", "ending boxes")}

    def hook_boxes(self, dll, how):
        """From now on no box of the gate can be shown, in the way how names
        (see BOX_HOOKS)."""
        command, done = self.BOX_HOOKS[how]
        self.helper.send(f"{command} {windows_path(dll)}")
        line = self.helper.expect("", 30)
        if line != done:
            raise Failure(f"the hook that keeps boxes from being shown ({how}) was not set: "
                          f"{line!r}")


def windows_path(path):
    """A Unix path as Wine's Z: drive shows it."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


BOX_LINE = re.compile(r"box class=(?P<cls>\S+) owner=(?P<owner>\d) topmost=(?P<topmost>\d) "
                      r"rect=(?P<rect>\S+) icon=(?P<icon>\S+) wow64=(?P<wow64>\S+) buttons=(?P<buttons>\S*) "
                      r"text=(?P<text>.*)$")


class User:
    """Reads the gate's boxes and answers them."""

    def __init__(self, exe, env, bits=32, screen=None, keep=None):
        self.helper = Helper(exe, env, "answer_box", bits, screen, keep)

    # The box's line comes once the box is up (answer_box waits up to 30 s)
    # and its icon painted (up to 20 s more).
    def _box(self, seconds=60, none_is_failure=True):
        line = self.helper.expect("", seconds)
        if line == "nobox":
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
        self.helper.send(f"look 30 {caption}")
        return self._box()

    def showing(self, seconds, caption=""):
        """The box on screen within seconds, left up; None when none came up."""
        self.helper.send(f"look {seconds} {caption}")
        return self._box(seconds + 30, none_is_failure=False)

    def texts(self, caption):
        """The texts the window whose caption begins with caption shows now
        (a wizard's page), buttons left out; None when there is none."""
        self.helper.send(f"texts {caption}")
        line = self.helper.expect("", 30)
        if line == "nowindow":
            return None
        if line.split(" ", 1)[0] != "texts":
            raise Failure(f"answer_box: {line!r}")
        return line[len("texts "):].split("|")

    def press(self, label, caption, seconds=60):
        """Clicks the button labelled label (without its &) in the window
        whose caption begins with caption, once it is there and enabled."""
        self.helper.send(f"press {label} {seconds} {caption}")
        line = self.helper.expect("", seconds + 30)
        if line != "pressed":
            raise Failure(f"no button {label!r} to press in {caption!r}: {line!r}")

    def answer(self, how, caption=""):
        """Answers the box on screen (ok, cancel, close, wmclose, esc)."""
        self.helper.send(f"answer {how} 30 {caption}")
        box = self._box()
        self.helper.expect("answered", 30)
        return box


# A relay line: thread id, then the call or its return.
RELAY_CALL = re.compile(r"^([0-9a-f]+):Call user32\.(EnumWindows|MessageBoxA)\((.*)\) ret=")
RELAY_RET = re.compile(r"^([0-9a-f]+):Ret  user32\.(EnumWindows|MessageBoxA)\(\) retval=([0-9a-f]+)")
MESSAGEBOX_ARGS = re.compile(r'^([0-9a-f]+),[0-9a-f]+ (".*"),[0-9a-f]+ (".*"),([0-9a-f]+)$')
# A DLL the gate loaded (WINEDEBUG +loaddll), by its Windows path.
LOADED_DLL = re.compile(r'^([0-9a-f]+):trace:loaddll:\S+ Loaded L"(.*)" at ')


class RelayLog:
    """The gate's stderr, where Wine logs each of its scans and boxes.

    The pipe holds a single write: Wine writes each log line at once, so the
    gate cannot run more than one line ahead of what has been read. That
    lets a test hold the gate between its first and second scan."""

    def __init__(self, hold_after_first_scan=False, program=None):
        self.read_end, self.write_end = os.pipe2(os.O_DIRECT)  # one write, one packet
        fcntl.fcntl(self.write_end, fcntl.F_SETPIPE_SZ, 4096)   # one packet at a time
        self.calls = []  # (thread, call or "Ret " call, arguments or returned value)
        self.loaded = []  # paths of the DLLs loaded, in order
        # With program (an exe's file name; needs +loaddll), only the calls
        # of the thread that loaded it: the program that starts it may make
        # the same calls.
        self.program = program.lower() if program else None
        self.program_thread = None
        self.lock = threading.Lock()
        self.hold = hold_after_first_scan
        self.held = threading.Event()
        self.release = threading.Event()
        self.next_after_hold = None
        self.gate_thread = None
        self.last = collections.deque(maxlen=6)  # the last lines, for a failure's message
        self.ended = False  # the log's write end closed: the program and its children are gone
        # A wait of the reader's that ran out, told by the test's next wait
        # for the log.
        self.problem = None
        # Set by a test whose program asks the check DLL after the gate.
        self.apart_from_gate = False
        self.thread = threading.Thread(target=self._read, daemon=True)

    def start(self):
        os.close(self.write_end)
        self.thread.start()

    def _peek(self):
        """The write waiting in the pipe, left there."""
        read_end, write_end = os.pipe()
        try:
            count = LIBC.tee(self.read_end, write_end, 65536, 0)
            return os.read(read_end, 65536).decode("latin-1") if count > 0 else ""
        finally:
            os.close(read_end)
            os.close(write_end)

    def _read(self):
        pending = b""
        in_first_scan = False
        while True:
            if in_first_scan:
                # Line by line to the end of the first scan, whose line is
                # left in the pipe: the gate's next write, the start of its
                # second scan, then has to wait.
                if not select.select([self.read_end], [], [], 30)[0]:
                    # Let go: the hold can no longer be had.
                    self.problem = (f"the gate's first scan wrote nothing for 30 s (waited for "
                                    f"its next log line, up to the end of the scan); "
                                    f"{self.state()}")
                    self.held.set()
                    in_first_scan = False
                    continue
                waiting = self._peek()
                if waiting.startswith(self.gate_thread + ":Ret  user32.EnumWindows()"):
                    self.next_after_hold = waiting
                    self.held.set()
                    if not self.release.wait(60):
                        self.problem = (f"the gate was held after its first scan for 60 s and "
                                        f"never let go on (waited for the test to open "
                                        f"Developer Studio's window); {self.state()}")
                    in_first_scan = False
            data = os.read(self.read_end, 65536)
            if not data:
                break
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                text = line.decode("latin-1")
                with self.lock:
                    self.last.append(text)
                if self._parse(text) and self.hold and not self.held.is_set():
                    in_first_scan = True
        self.ended = True
        os.close(self.read_end)

    def _parse(self, line):
        """Records a scan or box line; True for the call of a scan."""
        call = RELAY_CALL.match(line)
        ret = RELAY_RET.match(line)
        loaded = LOADED_DLL.match(line)
        with self.lock:
            if loaded:
                path = loaded.group(2).replace("\\\\", "\\")
                self.loaded.append(path)
                if path.lower().rpartition("\\")[2] == self.program:
                    self.program_thread = loaded.group(1)
            if self.program and (call or ret) and (call or ret).group(1) != self.program_thread:
                return False
            if call:
                self.calls.append((call.group(1), call.group(2), call.group(3)))
            elif ret:
                # The 32 bits as a signed int: a box that fails returns -1.
                value = int(ret.group(3), 16)
                value -= (value & 0x80000000) << 1
                self.calls.append((ret.group(1), "Ret " + ret.group(2), value))
        if call and call.group(2) == "EnumWindows":
            self.gate_thread = call.group(1)
            return True
        return False

    def wait_held(self, seconds=60):
        """Waits until the gate is held right after its first scan."""
        if not self.held.wait(seconds):
            raise Failure(f"the gate made no first scan (waited up to {seconds} s); "
                          f"{self.state()}")
        if self.problem:
            raise Failure(self.problem)

    def first_scan(self, seconds=60):
        """Whether the gate's first scan found Developer Studio."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            ended = self.ended  # read before the calls: a scan logged before the end is seen
            with self.lock:
                for _, what, value in self.calls:
                    if what == "Ret EnumWindows":
                        return value == 0
            if ended:
                break
            time.sleep(0.02)
        raise Failure(f"the gate made no first scan (waited up to {seconds} s); {self.state()}")

    def state(self):
        """How far the log has come, for a failure's message."""
        with self.lock:
            loaded, last = len(self.loaded), list(self.last)
        return (f"{'its log had ended' if self.ended else 'still running'}, {loaded} DLLs loaded, "
                f"last lines {last}")

    def tokens(self, of_others=False):
        """The gate's calls in order, e.g. scan(yes) warn>1 scan(no): each
        scan with whether it found Developer Studio, each box as warn or err
        when owner, caption, text and style are exactly right (otherwise
        written out whole) with the button id it returned. With
        apart_from_gate set, the gate's are the calls of the thread that
        scanned first, and of_others asks for the other threads' instead (an
        installer's check DLL, asked after the gate)."""
        with self.lock:
            calls = list(self.calls)
        if self.apart_from_gate and calls:
            first = calls[0][0]
            calls = [c for c in calls if (c[0] != first) == of_others]
        threads = {thread for thread, _, _ in calls}
        out = []
        for thread, what, value in calls:
            if what == "EnumWindows":
                out.append("scan")
            elif what == "Ret EnumWindows":
                # EnumWindows returns FALSE when the callback stopped it: a find.
                out[-1] += "(yes)" if value == 0 else "(no)"
            elif what == "MessageBoxA":
                out.append(box_token(value))
            elif what == "Ret MessageBoxA":
                out[-1] += f">{value}"
        if len(threads) > 1:
            out.append(f"(calls from {len(threads)} threads)")
        return out

    def summary(self):
        return " ".join(self.tokens())


def box_token(arguments):
    match = MESSAGEBOX_ARGS.match(arguments)
    if match:
        owner, text, caption, style = match.groups()
        if int(owner, 16) == 0 and caption == f'"{CAPTION}"':
            if text == f'"{WARNING_TEXT}"' and int(style, 16) == WARNING_STYLE:
                return "warn"
            if text == f'"{ERROR_TEXT}"' and int(style, 16) == ERROR_STYLE:
                return "err"
    return f"box({arguments})"


class LoggedRun:
    """A Wine program whose stderr is the relay log of the gate's calls:
    the gate itself, or a program that starts it and hands the log on."""

    def __init__(self, command, env, name, debug="-all,err+all,+relay",
                 hold_after_first_scan=False, program=None):
        self.name = name
        self.log = RelayLog(hold_after_first_scan, program)
        self.process = subprocess.Popen(["wine", *command], env=dict(env, WINEDEBUG=debug),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self.log.write_end)
        self.log.start()

    def wait(self, seconds=30):
        try:
            status = self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure(f"{self.name} did not end within {seconds} s; "
                          f"the gate's calls so far: {self.log.summary()}; {self.log.state()}")
        self.log.thread.join(10)
        if self.log.thread.is_alive():
            raise Failure(f"{self.name} ended, but its log was still open 10 s later (waited "
                          f"for every program that inherited it to end); the gate's calls: "
                          f"{self.log.summary()}; {self.log.state()}")
        if self.log.problem:
            raise Failure(self.log.problem)
        return status


class Gate(LoggedRun):
    """The shipped program, run with its calls and the DLLs it loads logged."""

    def __init__(self, exe, env, hold_after_first_scan=False):
        super().__init__([str(exe)], env, "the gate", "-all,err+all,+relay,+loaddll",
                         hold_after_first_scan)


def helper_exe(build_dir, name, bits=32):
    """A helper program or DLL of ours, as built; the 64-bit builds are in a
    folder of their own."""
    return Path(build_dir) / "tests/wine" / ("x86_64" if bits == 64 else "") / name


# The tests' two prefixes in the build folder, one of each kind (ARCH_BITS),
# each made by its own test (e2e.prefix, e2e64.prefix).
PREFIXES = {"win32": ("e2e/prefix", "e2e.prefix"), "win64": ("e2e/prefix64", "e2e64.prefix")}


def test_prefix(build_dir, arch="win32", made=True):
    """The tests' prefix of the kind arch names; with made, one that its
    test has made."""
    folder, maker = PREFIXES[arch]
    prefix = Path(build_dir).resolve() / folder
    if made and not (prefix / "system.reg").exists():
        raise Failure(f"no Wine prefix at {prefix}; run the {maker} test first")
    return prefix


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
        self.xvfb = Xvfb()
        self.env = wine_env(self.prefix, self.xvfb.display, arch=arch)
        # Wine takes a program's ANSI code page from the locale it starts
        # with; every program of the session gets the same.
        if locale is not None:
            self.env["LC_ALL"] = locale
        self.helpers = []

    def desktop(self, bits=None):
        bits = bits or self.bits
        return Desktop(helper_exe(self.build_dir, "open_windows.exe", bits), self.env, bits,
                       DESKTOP_SIZE, self.helpers)

    def user(self):
        return User(helper_exe(self.build_dir, "answer_box.exe", self.bits), self.env, self.bits,
                    DESKTOP_SIZE, self.helpers)

    def gate(self, hold_after_first_scan=False):
        return Gate(self.gate_exe, self.env, hold_after_first_scan)

    def screenshot(self, path, crop=None):
        """The X screen, or the rectangle (left, top, right, bottom) of it."""
        command = ["import", "-display", self.xvfb.display, "-window", "root"]
        if crop:
            left, top, right, bottom = crop
            command += ["-crop", f"{right - left}x{bottom - top}+{left}+{top}", "+repage"]
        subprocess.run(command + [str(path)], check=True, timeout=60)

    def close(self):
        for helper in self.helpers:
            helper.quit()
        stop_wineserver(self.prefix)
        self.xvfb.stop()
        # Shown by ctest only when the test fails.
        for helper in self.helpers:
            for line in helper.messages().splitlines():
                print(f"{helper.name} stderr: {line}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def bounded(seconds):
    """Ends the whole run with a failure after seconds, whatever is stuck."""
    def expired(signum, frame):
        raise Failure(f"the run took longer than {seconds} s")
    signal.signal(signal.SIGALRM, expired)
    signal.alarm(seconds)


def run(command, env=None, cwd=None, check=True, timeout=60, capture=True):
    """Runs command with no input, in a session of its own; with check, a
    failure says what ran, its exit status and the end of its output."""
    result = subprocess.run([str(c) for c in command], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                            capture_output=capture, text=True, timeout=timeout,
                            start_new_session=capture)
    if check and result.returncode != 0:
        raise Failure(f"{' '.join(map(str, command[:3]))} failed ({result.returncode}): "
                      f"{((result.stdout or '') + (result.stderr or ''))[-1500:]}")
    return result


def problems_of(test, *args):
    """What test(*args) found wrong, a Failure that ended it included."""
    try:
        return test(*args)
    except Failure as failure:
        return [str(failure)]


def timed(name, arch, test, *args):
    """Runs test(*args), a case in a prefix of arch's kind, within 240 s;
    tells how long it took, and reports it."""
    bounded(240)
    started = time.monotonic()
    problems = problems_of(test, *args)
    print(f"{name} ({arch}): {time.monotonic() - started:.1f} s")
    return report(name, problems)


def case_arguments(argv, doc, cases, arch=False):
    """A driver's command line: --list prints the names of its cases and
    ends the run; otherwise CASE BUILD_DIR (and --arch A, with arch), or the
    usage and status 2."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?", choices=list(cases))
    parser.add_argument("build_dir", nargs="?", type=Path)
    if arch:
        parser.add_argument("--arch", default="win32", choices=list(ARCH_BITS))
    args = parser.parse_args(argv[1:])
    if args.list:
        print(";".join(cases))
        raise SystemExit(0)
    if not args.case or not args.build_dir:
        parser.print_usage()
        raise SystemExit(2)
    args.build_dir = args.build_dir.resolve()
    return args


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
