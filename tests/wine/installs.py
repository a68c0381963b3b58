"""The example installers under Wine as the tests run them: the prefix's
files that they and the gate leave, an installer run with the gate's calls
logged, and one install from start to end, with the repair or uninstall
that follows. Used by the installer tests and the planting tests."""
import os
import shutil
import threading
import time
from pathlib import Path

import winedesk
from dialogues import box_kind, check_box
from winedesk import PROJECT_TITLE

SOURCE_DIR = Path(__file__).resolve().parents[2]

# The installers, in the build folder.
INSTALLERS = {
    "nsis": "examples/nsis/velmoric-installer.exe",               # asks in its Section
    "nsis_oninit": "examples/nsis/velmoric-oninit-installer.exe", # asks in .onInit
    "msi": "examples/wix/velmoric.msi",
    "inno": "examples/inno/velmoric-setup.exe",
}
PAYLOAD = SOURCE_DIR / "examples" / "velmoric.txt"
# Each wizard's caption, before the page's name; the button of its last
# page; and the caption that page has once the install has ended. The last
# button is pressed only then: as the NSIS wizard goes from its first page to
# the install page, it labels the button "Close" and leaves it enabled for a
# moment before it disables it for the install, and a click that lands then
# is lost, which leaves the wizard on its last page for good.
WIZARDS = {
    "nsis": ("Velmoric Setup", "Close", "Velmoric Setup: Completed"),
    "nsis_oninit": ("Velmoric Setup", "Close", "Velmoric Setup: Completed"),
    "inno": ("Setup - Velmoric", "Finish", "Setup - Velmoric"),
}
# Inno Setup's setup calls EnumWindows itself: in its relay log the gate's
# calls are those of the thread that loaded the gate's copy, by this name.
GATE_COPY = {"inno": "devstudio-gate.exe"}

# Ways of running an installer. installer: which one; args: its command
# line's options; wizard: the user presses through the wizard's pages
# (Install, and Close or Finish at the end), "first" when the gate asks once
# Install is pressed, "last" when it asks before the first page.
WAYS = {
    "nsis_ui": dict(installer="nsis", args=[], wizard="first"),
    "nsis_silent": dict(installer="nsis", args=["/S"]),
    "nsis_oninit_ui": dict(installer="nsis_oninit", args=[], wizard="last"),
    "msi_qn": dict(installer="msi", args=["/qn"]),
    "msi_qb": dict(installer="msi", args=["/qb"]),
    "msi_ui": dict(installer="msi", args=[]),  # full UI, as a double-click gives
    "inno_ui": dict(installer="inno", args=[], wizard="first"),
    "inno_silent": dict(installer="inno", args=["/SILENT"]),
    "inno_verysilent": dict(installer="inno", args=["/VERYSILENT", "/SUPPRESSMSGBOXES"]),
}

# What the user does. open: a Developer Studio window is open when the
# installer starts; steps, one per box of the gate, in order: the user's
# answer (ok, cancel), "quit" = the user closes the window while the box is
# up, or "linger" = the user leaves the box up for LINGER_SECONDS; calls: the
# gate's scans and boxes in the relay log. Every way ends
# with the install done and exit status 0, Cancel too: the installers go on
# whatever the gate's dialogue came to.
SCENARIOS = {
    "not_open": dict(open=False, steps=[], calls="scan(no) scan(no)"),
    "closed_then_ok": dict(open=True, steps=["quit", "ok"], calls="scan(yes) warn>1 scan(no)"),
    "ok_while_open": dict(open=True, steps=["ok", "quit", "ok"],
                          calls="scan(yes) warn>1 scan(yes) err>1 scan(no)"),
    "cancel": dict(open=True, steps=["cancel"], calls="scan(yes) warn>2"),
    "left_up": dict(open=True, steps=["linger", "quit", "ok"], calls="scan(yes) warn>1 scan(no)"),
}
# Longer than an installer takes to copy its files and end once it goes on:
# one that does not wait for the gate shows it while the box is left up.
LINGER_SECONDS = 5


class Prefix:
    """The files of a Wine prefix that the installers and the gate leave;
    and each folder the gate's copy was found in."""

    def __init__(self, prefix, gate):
        self.drive_c = Path(prefix) / "drive_c"
        self.gate = Path(gate).read_bytes()
        self.folders = set()

    def payloads(self):
        """The installed payload in each user's local application data."""
        return sorted(self.drive_c.glob("users/*/AppData/Local/Velmoric/velmoric.txt"))

    def remove_payloads(self):
        for path in self.payloads():
            shutil.rmtree(path.parent)

    def gate_copies(self):
        """Every file in drive_c with the gate's bytes: the installer's
        temporary copy of it, whatever its name (msiexec calls it msi*.tmp)."""
        found = []
        for folder, _, files in os.walk(self.drive_c):  # links (to $HOME) not followed
            for name in files:
                path = Path(folder, name)
                try:
                    if path.stat().st_size == len(self.gate) and path.read_bytes() == self.gate:
                        found.append(path)
                except OSError:
                    pass  # removed while we looked
        self.folders.update(path.parent for path in found)
        return found


class Installer(winedesk.LoggedRun):
    """An example installer run under Wine, with the gate's calls logged.

    Wine's relay log is inherited by the installer and by the gate it
    starts, but it holds only EnumWindows and MessageBoxA (the prefix's
    RelayInclude), which neither NSIS nor msiexec calls: every line in it is
    the gate's, and they must all come from one thread. Inno Setup's setup
    calls EnumWindows itself; given the gate's copy's name, only the calls of
    the thread that loaded it count."""

    def __init__(self, session, command, gate_copy=None):
        super().__init__(command, session.env, " ".join(command),
                         "-all,err+all,+relay,+loaddll" if gate_copy else "-all,err+all,+relay",
                         program=gate_copy)
        self.started = time.monotonic()
        self.seconds = None  # from start to end, once it has ended
        # Timed as it ends, not when the test next looks.
        self.watch = threading.Thread(target=self._time, daemon=True)
        self.watch.start()

    def _time(self):
        self.process.wait()
        self.seconds = time.monotonic() - self.started

    def running(self):
        return self.process.poll() is None

    def wait(self, seconds=120):
        status = super().wait(seconds)
        self.watch.join(10)
        return status


def linger(installer, files, where):
    """Watches the installer while the box is left up: it must go on
    waiting, with nothing of the product on disk."""
    deadline = time.monotonic() + LINGER_SECONDS
    while time.monotonic() < deadline:
        if not installer.running():
            return [f"{where}: the installer ended while the box was up"]
        if files.payloads():
            return [f"{where}: the payload was installed while the box was up: "
                    f"{files.payloads()}"]
        time.sleep(0.2)
    return []


def msi_command(build_dir, *options):
    msi = winedesk.windows_path(build_dir / INSTALLERS["msi"])
    return ["msiexec", *options[:1], msi, *options[1:]]


def run_case(session, files, way, scenario):
    """One install, way (of WAYS) meeting scenario (of SCENARIOS), and what
    follows it; problems."""
    build_dir = session.build_dir
    msi = way["installer"] == "msi"
    # The helpers first: the first Wine program of a session starts Wine's
    # services, which keep its stderr, and an installer's is its relay log.
    desktop = session.desktop()
    user = session.user()
    # A clean start whatever an earlier run left: the product not
    # installed, no payload, no copy of the gate.
    if msi:
        Installer(session, msi_command(build_dir, "/x", "/qn")).wait()
    files.remove_payloads()
    for path in files.gate_copies():
        path.unlink()

    window = desktop.open("shown", PROJECT_TITLE) if scenario["open"] else None
    if msi:
        installer = Installer(session, msi_command(build_dir, "/i", *way["args"]))
    else:
        path = winedesk.windows_path(build_dir / INSTALLERS[way["installer"]])
        installer = Installer(session, [path, *way["args"]], GATE_COPY.get(way["installer"]))
    wizard = way.get("wizard")
    caption, last_button, ended = WIZARDS.get(way["installer"], (None, None, None))
    if wizard == "first":
        user.press("Install", caption)

    problems = []
    seen = []  # the kind of each box the user saw
    for number, step in enumerate(scenario["steps"], 1):
        box = user.look()
        kind = box_kind(box)
        where = f"step {number} ({step}, {kind} box up)"
        problems += [f"{where}: {p}" for p in check_box(box, kind, session.arch)]
        # While the gate asks, the installer waits for it and has copied
        # nothing yet; the gate runs from its temporary copy.
        if not installer.running():
            problems.append(f"{where}: the installer has already ended")
        if files.payloads():
            problems.append(f"{where}: the payload is already installed: {files.payloads()}")
        if len(files.gate_copies()) != 1:
            problems.append(f"{where}: copies of the gate in the prefix: "
                            f"{files.gate_copies()}, want one")
        if step == "linger":
            problems += linger(installer, files, where)
            continue
        if step == "quit":
            desktop.close(window)
            window = None
            continue
        user.answer(step)
        seen.append(kind)
    if wizard == "last":
        user.press("Install", caption)
    if wizard:
        user.press(last_button, ended)

    status = installer.wait()
    print(f"install: {installer.seconds:.1f} s")
    calls = installer.log.summary()
    if status != 0:
        problems.append(f"exit status {status}, not 0")
    if calls != scenario["calls"]:
        problems.append(f"the gate's calls {calls!r}, not {scenario['calls']!r}")
    boxes = [t.split(">")[0] for t in installer.log.tokens() if not t.startswith("scan")]
    if seen != boxes:
        problems.append(f"boxes answered {seen}, but the gate showed {boxes}")
    payloads = files.payloads()
    if len(payloads) != 1 or payloads[0].read_bytes() != PAYLOAD.read_bytes():
        problems.append(f"installed payload {payloads}, want one copy of {PAYLOAD.name}")
    if files.gate_copies():
        problems.append(f"the gate's temporary copy is left behind: {files.gate_copies()}")

    steps = maintenance(build_dir, way["installer"], payloads, files)
    if steps:
        if window is None:
            window = desktop.open("shown", PROJECT_TITLE)
        for what, command, kept in steps:
            problems += maintain(session, user, files, what, command, kept,
                                 GATE_COPY.get(way["installer"]))
    return problems


def maintenance(build_dir, installer, payloads, files):
    """What is done to the product afterwards, where the installer can:
    (what, command, whether the product is still there after it)."""
    if installer == "msi":
        # A repair, by the properties msiexec /fomus sets, then the uninstall.
        return [("repair", msi_command(build_dir, "/i", "REINSTALL=ALL",
                                       "REINSTALLMODE=omus", "/qn"), True),
                ("uninstall", msi_command(build_dir, "/x", "/qn"), False)]
    if installer == "inno" and payloads:
        # Setup's uninstaller, in the product's folder.
        folder = payloads[0].parent.relative_to(files.drive_c)
        return [("uninstall",
                 ["C:\\" + str(folder / "unins000.exe").replace("/", "\\"), "/VERYSILENT"],
                 False)]
    return []


def maintain(session, user, files, what, command, kept, gate_copy=None):
    """A repair or an uninstall with a Developer Studio window open, which
    must not run the gate: no box comes up and nothing waits. msiexec: NOT
    Installed keeps the gate from running; Inno Setup's uninstaller runs no
    PrepareToInstall."""
    remover = Installer(session, command, gate_copy)
    problems = []
    # Looked for all along, and one after the end: a box that came up would
    # hold the installer until answered (it is, with Cancel).
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        done = not remover.running()
        box = user.showing(1)
        if box is not None:
            problems.append(f"{what}: a box came up: {box['text']!r}")
            user.answer("cancel")
        if done:
            break
    status = remover.wait(10)
    print(f"{what}: {remover.seconds:.1f} s")
    if status != 0:
        problems.append(f"{what}: exit status {status}, not 0")
    if remover.log.calls:
        problems.append(f"{what}: the gate ran: {remover.log.summary()!r}")
    if kept:
        if len(files.payloads()) != 1:
            problems.append(f"{what}: installed payload {files.payloads()}")
    else:
        # Inno Setup's uninstaller ends while a copy of it in the temporary
        # folder still removes the product's folder.
        deadline = time.monotonic() + 30
        while files.payloads() and time.monotonic() < deadline:
            time.sleep(0.1)
        if files.payloads():
            problems.append(f"{what}: the payload is still there 30 s after the end: "
                            f"{files.payloads()}")
    if files.gate_copies():
        problems.append(f"{what}: copies of the gate left: {files.gate_copies()}")
    return problems
