"""Wine's relay log of the gate's calls (WINEDEBUG=+relay, limited to its
scans and boxes by the prefix's RelayInclude): read as the gate writes it,
parsed into calls, and the gate or an installer run with it."""
import collections
import ctypes
import fcntl
import os
import re
import select
import subprocess
import threading
import time

from harness import wine
from harness.run import Failure, count_phase, cpu_seconds, wait_until
from harness.wine import start_failure
from harness.texts import CAPTION, ERROR_STYLE, ERROR_TEXT, WARNING_STYLE, WARNING_TEXT

LIBC = ctypes.CDLL(None, use_errno=True)  # for tee(2): a look into a pipe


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
        self.lines = []  # every line, for a test that reads more than the gate's calls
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
                    self.lines.append(text)
                start_failure(text)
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
        def scanned():
            ended = self.ended  # read before the calls: a scan logged before the end is seen
            with self.lock:
                for _, what, value in self.calls:
                    if what == "Ret EnumWindows":
                        return "found" if value == 0 else "missed"
            return "ended" if ended else None
        seen = wait_until(scanned, seconds, step=0.02)
        if seen in ("found", "missed"):
            return seen == "found"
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

    PHASE = "program run"  # its start to its end, as the case's report counts it

    def __init__(self, command, env, name, debug="-all,err+all,+relay",
                 hold_after_first_scan=False, program=None):
        self.name = name
        self.started_at, self.started_cpu = time.monotonic(), cpu_seconds()
        self.log = RelayLog(hold_after_first_scan, program)
        self.process = wine.popen(["wine", *command], dict(env, WINEDEBUG=debug),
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
        count_phase(self.PHASE, time.monotonic() - self.started_at, self.started_cpu)
        return status


class Gate(LoggedRun):
    """The shipped program, run with its calls and the DLLs it loads logged."""

    PHASE = "gate run"

    def __init__(self, exe, env, hold_after_first_scan=False):
        super().__init__([str(exe)], env, "the gate", "-all,err+all,+relay,+loaddll",
                         hold_after_first_scan)

