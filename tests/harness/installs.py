"""The example installers under Wine as the tests run them: the prefix's
files that they and the gate leave, an installer run with the gate's calls
logged, and one install from start to end, with the repair or uninstall
that follows. Used by the installer tests and the planting tests."""
import os
import shutil
import tempfile
import threading
import time
from pathlib import Path

from harness.dialogues import box_kind, check_box
from harness.helpers import helper_exe
from harness.relay import LoggedRun
from harness.run import SOURCE_DIR, Failure, built_file, run, wait_until
from harness.texts import PROJECT_TITLE, STILL_OPEN_TEXT
from harness.wine import windows_path

# The installers, by the names the build gives them (run.built_file): nsis
# asks in its Section, nsis_oninit in .onInit; nsis_own_title is velmoric.nsi
# named "Velmoric for Microsoft Developer Studio"; msi, inno. KIND_line_dropped
# is KIND built without its recipe's one quiet-mode line (tests/installers).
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
    "nsis_own_title": ("Velmoric for Microsoft Developer Studio Setup", "Close",
                       "Velmoric for Microsoft Developer Studio Setup: Completed"),
}
# Inno Setup's setup calls EnumWindows itself: in its relay log the gate's
# calls are those of the thread that loaded the gate's copy, by this name.
GATE_COPY = {"inno": "devstudio-gate.exe"}
# What the installers say when Developer Studio is still open once the gate
# has ended (texts.STILL_OPEN_TEXT); and the NSIS wizard's status line then.
STOPPED_TEXT = STILL_OPEN_TEXT
NSIS_STOPPED_STATUS = "Not installed: Microsoft Developer Studio is still open."
# The installers whose relay log shows the check DLL's scan apart from the
# gate's: the one call of another thread after the gate's (Inno Setup's own
# calls would blur it).
CHECK_SCAN_SEEN = {"nsis", "nsis_oninit", "nsis_own_title", "msi"}
# The full exit status with which each installer stops after the check.
STOPPED_STATUS = {"nsis": 2, "nsis_oninit": 2, "nsis_own_title": 2, "msi": 1602, "inno": 7}
# NSIS's own status when the check could not run (SetErrorLevel): not 0, 1
# or 2 (NSIS's own), nor 1618, 1641 or 3010 (retry, reboot); 67 once Wine
# has cut it to 8 bits.
NSIS_FAILED_STATUS = 1603
# What each installer holds in the product's folder once installed.
PRODUCT_FILES = {"nsis": ["velmoric.txt"], "nsis_oninit": ["velmoric.txt"],
                 "nsis_own_title": ["velmoric.txt"], "msi": ["velmoric.txt"],
                 "inno": ["unins000.dat", "unins000.exe", "velmoric.txt"]}

# The installers built with a check that cannot run (tests/installers, by
# the build's names KIND_check_FAULT): the DLL missing, or a text file in
# its place. For each, how the installer
# stops: its full exit status, and what a mode that shows UI shows then,
# as in WAYS' stopped (box: a box's caption, with its text, and its icon
# where it has one; early: the box comes before the wizard's first page);
# logged: what a quiet way's log then holds.
NSIS_FAILED_BOX = dict(box="Velmoric Setup", text="The check for Microsoft Developer Studio "
                       "could not run (error), so Velmoric was not installed.", icon="hand")
NSIS_FAILED = dict(NSIS_FAILED_BOX,
                   page=("Velmoric Setup: Completed",
                         "Not installed: the check for Microsoft Developer Studio could not run."),
                   press="Cancel")
INNO_FAILED_TEXT = ("The check for Microsoft Developer Studio could not run (Could not call "
                    "proc), so Velmoric was not installed.")
FAULTS = {
    ("nsis", "missing"): dict(status=NSIS_FAILED_STATUS, shown=NSIS_FAILED),
    ("nsis", "broken"): dict(status=NSIS_FAILED_STATUS, shown=NSIS_FAILED),
    # In .onInit, the box before the first page, and then the end: no page
    # waits for the user.
    ("nsis_oninit", "missing"): dict(status=NSIS_FAILED_STATUS, shown=NSIS_FAILED_BOX),
    ("nsis_oninit", "broken"): dict(status=NSIS_FAILED_STATUS, shown=NSIS_FAILED_BOX),
    # Wine 8.0's own answer (WINE_MISSING_DLL) where the DLL action's Binary
    # row is missing: it ends before the recipe's error action, with no
    # message.
    ("msi", "missing"): dict(status=1627, shown={}),
    # The recipe's error action; Wine's box of it has no icon. Under /qn
    # Wine's log holds no message of it: only that the action started.
    ("msi", "broken"): dict(status=1603, logged=": StopIfNotChecked.", shown=dict(
        box="Error", text="The check for Microsoft Developer Studio could not run, so "
        "Velmoric was not installed.", icon=None)),
    # The error action's text naming a product with an apostrophe, whole.
    ("msi", "apostrophe"): dict(status=1603, shown=dict(
        box="Error", text="The check for Microsoft Developer Studio could not run, so "
        "Bob's Orrery was not installed.", icon=None)),
    # At Setup's start, which writes the DLL to its folder for delayload:
    # the gate never runs.
    ("inno", "missing"): dict(status=1, calls="", shown=dict(
        box="Error", text='Internal error: ExtractTemporaryFile: The file "devstudio-check.dll" '
        'was not found.', icon="hand", early=True)),
    # The recipe's own stop, from the exception of the failed call.
    ("inno", "broken"): dict(status=7, logged="PrepareToInstall failed: " + INNO_FAILED_TEXT,
                             shown=dict(page=("Setup - Velmoric", INNO_FAILED_TEXT),
                                        press="Cancel")),
}

# Ways of running an installer. installer: which one; args: its command
# line's options; wizard: the user presses through the wizard's pages
# (Install, and Close or Finish at the end), "first" when the gate asks once
# Install is pressed, "last" when it asks before the first page. stopped:
# what the user sees when the installer stops after the gate, Developer
# Studio still open: box, the caption of the installer's message box (its
# text STOPPED_TEXT, a stop icon, OK alone); page, a wizard page's caption
# and a text it shows; the button the user then presses there. quiet: a
# mode that shows no UI, where the recipes run the check alone; log: the
# option that has it write its log, which must then hold the message
# (logged), followed by the log's path, or with it after "=". built: the
# build's name of the installer (run.built_file's), where it is not the
# example (installer), such as one without its quiet-mode line;
# scenarios: the scenarios it pairs with, where not all that suit it.
STOP_BOX = dict(text=STOPPED_TEXT, icon="hand")
WAYS = {
    "nsis_ui": dict(installer="nsis", args=[], wizard="first",
                    stopped=dict(STOP_BOX, box="Velmoric Setup",
                                 page=("Velmoric Setup: Completed", NSIS_STOPPED_STATUS),
                                 press="Cancel")),
    "nsis_silent": dict(installer="nsis", args=["/S"], stopped={}, quiet=True),
    "nsis_oninit_ui": dict(installer="nsis_oninit", args=[], wizard="last",
                           stopped=dict(STOP_BOX, box="Velmoric Setup")),
    "nsis_oninit_silent": dict(installer="nsis_oninit", args=["/S"], stopped={}, quiet=True),
    "msi_qn": dict(installer="msi", args=["/qn"], stopped={}, quiet=True, log="/l*v",
                   logged=STOPPED_TEXT),
    "msi_qb": dict(installer="msi", args=["/qb"], stopped=dict(STOP_BOX, box="Windows Installer")),
    # full UI, as a double-click gives
    "msi_ui": dict(installer="msi", args=[], stopped=dict(STOP_BOX, box="Windows Installer")),
    # The recipe built without its quiet-mode condition (the build's
    # msi_no_quiet_line): with /qn the gate asks all the same, and after
    # Cancel the check stops the install.
    "msi_qn_gate": dict(installer="msi", built="msi_no_quiet_line", args=["/qn"], stopped={},
                        log="/l*v", logged=STOPPED_TEXT, scenarios=["cancel", "cancel_error"]),
    "inno_ui": dict(installer="inno", args=[], wizard="first",
                    stopped=dict(page=("Setup - Velmoric", STOPPED_TEXT), press="Cancel")),
    # Not silent: the gate asks, as in the wizard.
    "inno_ui_suppressmsgboxes": dict(installer="inno", args=["/SUPPRESSMSGBOXES"],
                                     wizard="first", scenarios=["not_open", "cancel"],
                                     stopped=dict(page=("Setup - Velmoric", STOPPED_TEXT),
                                                  press="Cancel")),
    "inno_silent": dict(installer="inno", args=["/SILENT"], stopped=dict(STOP_BOX, box="Error")),
    # Without /SUPPRESSMSGBOXES the gate asks, and Setup's box says why it stopped.
    "inno_verysilent_boxes": dict(installer="inno", args=["/VERYSILENT"],
                                  scenarios=["not_open", "cancel"],
                                  stopped=dict(STOP_BOX, box="Error")),
    "inno_verysilent": dict(installer="inno", args=["/VERYSILENT", "/SUPPRESSMSGBOXES"],
                            stopped={}, quiet=True, log="/LOG=",
                            logged="PrepareToInstall failed: " + STOPPED_TEXT),
    # Setup reads its options with no regard to case, and so must the recipe.
    "inno_verysilent_lower": dict(installer="inno", args=["/verysilent", "/suppressmsgboxes"],
                                  stopped={}, quiet=True, log="/LOG=",
                                  logged="PrepareToInstall failed: " + STOPPED_TEXT),
    # Each recipe without its quiet-mode line: in the quiet mode the gate's
    # box comes up again, and Cancel stops the install.
    "nsis_silent_line_dropped": dict(installer="nsis", built="nsis_line_dropped", args=["/S"],
                                     stopped={}, scenarios=["cancel"]),
    "nsis_oninit_silent_line_dropped": dict(installer="nsis_oninit",
                                            built="nsis_oninit_line_dropped", args=["/S"],
                                            stopped={}, scenarios=["cancel"]),
    "inno_verysilent_line_dropped": dict(installer="inno", built="inno_line_dropped",
                                         args=["/VERYSILENT", "/SUPPRESSMSGBOXES"], stopped={},
                                         log="/LOG=", scenarios=["cancel"],
                                         logged="PrepareToInstall failed: " + STOPPED_TEXT),
}

# What the user does. open: a Developer Studio window is open when the
# installer starts; steps, one per box of the gate, in order: the user's
# answer (ok, cancel), "quit" = the user closes the window while the box is
# up, or "linger" = the user leaves the box up for LINGER_SECONDS; calls: the
# gate's scans and boxes in the relay log (none in a quiet way); stops: the
# installer stops after the gate, with its STOPPED_STATUS and nothing
# installed (the user cancelled with the window still open, or in a quiet
# way it was open); fault: the installer is one whose check cannot run
# (FAULTS), which must stop it all the same. quiet: the scenario is for the
# quiet ways alone (True) or for the others alone (False); ways: for these
# ways alone. Every other way ends with the install done and exit status 0.
SCENARIOS = {
    "not_open": dict(open=False, steps=[], calls="scan(no) scan(no)"),
    "open": dict(open=True, steps=[], calls="", stops=True, quiet=True),
    "closed_then_ok": dict(open=True, steps=["quit", "ok"], calls="scan(yes) warn>1 scan(no)",
                           quiet=False),
    "ok_while_open": dict(open=True, steps=["ok", "quit", "ok"],
                          calls="scan(yes) warn>1 scan(yes) err>1 scan(no)", quiet=False),
    "cancel": dict(open=True, steps=["cancel"], calls="scan(yes) warn>2", stops=True,
                   quiet=False),
    "cancel_error": dict(open=True, steps=["ok", "cancel"],
                         calls="scan(yes) warn>1 scan(yes) err>2", stops=True, quiet=False),
    "left_up": dict(open=True, steps=["linger", "quit", "ok"], calls="scan(yes) warn>1 scan(no)",
                    quiet=False),
    # In a mode that shows UI and in one that does not, of each engine.
    "check_missing": dict(open=False, steps=[], calls="scan(no) scan(no)", stops=True,
                          fault="missing", ways=["nsis_ui", "nsis_silent", "nsis_oninit_ui",
                                                 "nsis_oninit_silent", "msi_ui", "msi_qn",
                                                 "inno_ui", "inno_verysilent"]),
    "check_broken": dict(open=False, steps=[], calls="scan(no) scan(no)", stops=True,
                         fault="broken", ways=["nsis_ui", "nsis_silent", "nsis_oninit_ui",
                                               "nsis_oninit_silent", "msi_ui", "msi_qn",
                                               "inno_ui", "inno_verysilent"]),
    "check_apostrophe": dict(open=False, steps=[], calls="scan(no) scan(no)", stops=True,
                             fault="apostrophe", ways=["msi_ui"]),
}
# Longer than an installer takes to copy its files and end once it goes on:
# one that does not wait for the gate shows it while the box is left up.
LINGER_SECONDS = 5
# A quiet install, run with no one to answer, must end within this many
# seconds of its start, with no box of the gate's up at any time (looked for
# from its start to a second after its end): a box would hold it for good.
# It takes about a second under Wine, and at most 1.6 s with a test on every
# core of a machine that others load too: the bound does not count on an
# idle machine.
QUIET_SECONDS = 30


def pairs(way, scenario):
    """Whether the scenario named is one for the way named."""
    if "ways" in SCENARIOS[scenario]:
        return way in SCENARIOS[scenario]["ways"]
    if "scenarios" in WAYS[way]:
        return scenario in WAYS[way]["scenarios"]
    quiet = SCENARIOS[scenario].get("quiet")
    return quiet is None or quiet == WAYS[way].get("quiet", False)


# The registry's files in a prefix, as the wineserver writes them: HKLM's,
# HKCU's, and the default user's.
REGISTRY_FILES = ("system.reg", "user.reg", "userdef.reg")


class Prefix:
    """The files of a Wine prefix that the installers and the gate leave;
    and each folder the gate's copy was found in."""

    def __init__(self, prefix, gate, check=None):
        self.drive_c = Path(prefix) / "drive_c"
        self.gate = Path(gate).read_bytes()
        # The check DLL, beside the gate in the build, and the text file in
        # its place of the installers whose check cannot run, beside them.
        check = Path(check or Path(gate).with_name("devstudio-check.dll"))
        broken = built_file(Path(gate).parent, "msi_check_broken").with_name(check.name)
        self.checks = [check.read_bytes(), *([broken.read_bytes()] if broken.is_file() else [])]
        self.folders = set()

    def payloads(self):
        """The installed payload in each user's local application data."""
        return sorted(self.drive_c.glob("users/*/AppData/Local/Velmoric/velmoric.txt"))

    def product_folders(self):
        """The product's folder, empty or not, in each user's local
        application data."""
        return sorted(self.drive_c.glob("users/*/AppData/Local/Velmoric"))

    def remove_payloads(self):
        for folder in self.product_folders():
            shutil.rmtree(folder)

    def registry_mentions(self, session):
        """How often the prefix's registry names the product: its own value,
        an uninstall entry, the Windows Installer's record of it (case left
        aside), in the registry's files as the wineserver last wrote them
        (it writes them as it ends: see nothing_installed). Read here, not
        by a regedit export under Wine, which took a second or more of
        every such case; Wine keeps only its volatile keys out of them,
        where no installer writes."""
        return sum((self.drive_c.parent / name).read_bytes().lower().count(b"velmoric")
                   for name in REGISTRY_FILES if (self.drive_c.parent / name).is_file())

    def copies(self, contents):
        """Every file in drive_c that holds one of contents."""
        sizes = {len(c) for c in contents}
        found = []
        for folder, _, files in os.walk(self.drive_c):  # links (to $HOME) not followed
            for name in files:
                path = Path(folder, name)
                try:
                    if path.stat().st_size in sizes and path.read_bytes() in contents:
                        found.append(path)
                except OSError:
                    pass  # removed while we looked
        return found

    def gate_copies(self):
        """Every file in drive_c with the gate's bytes: the installer's
        temporary copy of it, whatever its name (msiexec calls it msi*.tmp)."""
        found = self.copies([self.gate])
        self.folders.update(path.parent for path in found)
        return found

    def left_behind(self):
        """Copies of the gate or of the check DLL (or of the file in its
        place) outside the product's folder, once an installer has ended."""
        products = self.product_folders()
        return [path for path in self.copies([self.gate, *self.checks])
                if not any(folder in path.parents for folder in products)]

    def product_files(self):
        """The files in the product's folders, by their path within."""
        return sorted(str(path.relative_to(folder)) for folder in self.product_folders()
                      for path in folder.rglob("*") if path.is_file())


class Installer(LoggedRun):
    """An example installer run under Wine, with the gate's calls logged.

    Wine's relay log is inherited by the installer and by the gate it
    starts, but it holds only EnumWindows and MessageBoxA (the prefix's
    RelayInclude), which neither NSIS nor msiexec calls: every line in it is
    the gate's, and they must all come from one thread. Inno Setup's setup
    calls EnumWindows itself; given the gate's copy's name, only the calls of
    the thread that loaded it count."""

    PHASE = "installer run (with the user's answers)"

    def __init__(self, session, command, gate_copy=None):
        # Run by exit_status.exe, which writes down the full exit code.
        handle, status = tempfile.mkstemp(suffix=".status", dir=session.prefix / "drive_c")
        os.close(handle)
        self.status_file = Path(status)
        wrapped = [windows_path(helper_exe(session.build_dir, "exit_status.exe")),
                   windows_path(self.status_file), *command]
        # +loaddll: also tells which thread loaded the gate's copy or the check DLL.
        super().__init__(wrapped, session.env, " ".join(command), "-all,err+all,+relay,+loaddll",
                         program=gate_copy)
        # The check DLL's scan comes after the gate's, from another thread.
        self.log.apart_from_gate = True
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
        """The full exit status (Wine hands its Unix parent only 8 bits)."""
        status = super().wait(seconds)
        self.watch.join(10)
        written = self.status_file.read_text().strip()
        self.status_file.unlink()
        if not written.isdigit():
            raise Failure(f"{self.name} ended ({status}), but exit_status wrote {written!r}")
        return int(written)


def linger(installer, files, where):
    """Watches the installer while the box is left up: it must go on
    waiting, with nothing of the product on disk."""
    def gone_on():
        if not installer.running():
            return f"{where}: the installer ended while the box was up"
        if files.payloads():
            return f"{where}: the payload was installed while the box was up: {files.payloads()}"
        return None
    problem = wait_until(gone_on, LINGER_SECONDS, step=0.2)
    return [problem] if problem else []


def msi_command(build_dir, *options, msi=None):
    msi = windows_path(msi or built_file(build_dir, "msi"))
    return ["msiexec", *options[:1], msi, *options[1:]]


def watch_quiet(installer, user, what):
    """A quiet install, with no one to answer: no box of the gate's comes up
    from its start to a second after its end, and it ends within
    QUIET_SECONDS."""
    left = QUIET_SECONDS - (time.monotonic() - installer.started)
    problems = [f"{what}: a box of the gate's came up: {box['text']!r}"
                for box in user.cancel_until_ended(installer.process, max(left, 1))]
    if installer.running():
        raise Failure(f"{what}: still running {QUIET_SECONDS} s after its start, with no "
                      f"one to answer; {problems}")
    return problems


def run_case(session, files, way, scenario, logs=None):
    """One install, way (of WAYS) meeting scenario (of SCENARIOS), and what
    follows it; problems. The install's relay log is added to logs."""
    build_dir = session.build_dir
    kind = way["installer"]
    msi = kind == "msi"
    quiet = way.get("quiet", False)
    fault = FAULTS.get((kind, scenario.get("fault")))
    # The installer of the scenario's fault, or the example.
    installer_path = built_file(build_dir, f"{kind}_check_{scenario['fault']}" if fault
                                else way.get("built", kind))
    # The helpers first: the first Wine program of a session starts Wine's
    # services, which keep its stderr, and an installer's is its relay log.
    desktop = session.open_windows()
    user = session.answer_box()
    stops = scenario.get("stops", False)
    mentions = files.registry_mentions(session) if stops else None

    window = desktop.open("shown", PROJECT_TITLE) if scenario["open"] else None
    args = list(way["args"])
    log = None
    if "log" in way:
        log = files.drive_c / "installer.log"
        where = windows_path(log)
        args += [way["log"] + where] if way["log"].endswith("=") else [way["log"], where]
    if msi:
        installer = Installer(session, msi_command(build_dir, "/i", *args, msi=installer_path))
    else:
        installer = Installer(session, [windows_path(installer_path), *args],
                              GATE_COPY.get(kind))
    if logs is not None:
        logs.append(installer.log)
    wizard = way.get("wizard")
    caption, last_button, ended = WIZARDS.get(kind, (None, None, None))
    shown = fault["shown"] if fault else way["stopped"]
    if wizard == "first" and not shown.get("early"):
        user.press("Install", caption)

    problems = []
    seen = []  # the kind of each box the user saw
    for number, step in enumerate(scenario["steps"], 1):
        box = user.look()
        kind_seen = box_kind(box)
        where = f"step {number} ({step}, {kind_seen} box up)"
        problems += [f"{where}: {p}" for p in check_box(box, kind_seen, session.arch)]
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
        seen.append(kind_seen)
    if quiet:
        problems += watch_quiet(installer, user, "the install")
    elif stops:
        problems += see_stop(user, shown)
    else:
        if wizard == "last":
            user.press("Install", caption)
        if wizard:
            user.press(last_button, ended)

    status = installer.wait()
    print(f"install: {installer.seconds:.1f} s")
    calls = "" if quiet else (fault or {}).get("calls", scenario["calls"])
    check = [] if fault else ["scan(yes)" if stops else "scan(no)"]
    problems += ran(installer, kind, calls, check, seen, quiet)
    want = fault["status"] if fault else STOPPED_STATUS[kind] if stops else 0
    if status != want:
        problems.append(f"exit status {status}, not {want}")
    logged = fault.get("logged") if fault else way.get("logged") if stops else None
    if log is not None and logged:
        text = log.read_bytes().decode("latin-1") if log.is_file() else ""
        if logged not in text:
            problems.append(f"the log {log.name} does not hold {logged!r}: {text[-600:]!r}")
    payloads = files.payloads()
    if stops:
        problems += nothing_installed(session, files, mentions)
    else:
        if len(payloads) != 1 or payloads[0].read_bytes() != PAYLOAD.read_bytes():
            problems.append(f"installed payload {payloads}, want one copy of {PAYLOAD.name}")
        if files.product_files() != PRODUCT_FILES[kind]:
            problems.append(f"the product's folder holds {files.product_files()}, "
                            f"want {PRODUCT_FILES[kind]}")
    if files.left_behind():
        problems.append(f"copies of the gate or the check DLL left behind: {files.left_behind()}")
    if stops:
        return problems

    steps = maintenance(build_dir, kind, payloads, files)
    if steps:
        if window is None:
            window = desktop.open("shown", PROJECT_TITLE)
        for what, command, kept, does in steps:
            problems += maintain(session, user, files, what, command, kept, does, kind)
    return problems


def see_stop(user, stopped):
    """What the user sees as the installer stops, and the button they press
    then (of WAYS' stopped, or of FAULTS' shown)."""
    problems = []
    if "box" in stopped:
        box = user.look(stopped["box"])
        if box["text"] != stopped["text"] or box["buttons"] != "OK:1:default" or \
                stopped["icon"] is not None and box["icon"] != stopped["icon"]:
            problems.append(f"the installer's box {stopped['box']!r} shows {box}, want "
                            f"{stopped['text']!r} with OK alone and icon {stopped['icon']}")
        user.answer("ok", stopped["box"])
    if "page" in stopped:
        caption, text = stopped["page"]
        deadline = time.monotonic() + 30
        def shown(texts):
            return texts is not None and any(text in t for t in texts)
        texts = user.texts(caption)
        while not shown(texts) and time.monotonic() < deadline:
            time.sleep(0.2)
            texts = user.texts(caption)
        if not shown(texts):
            problems.append(f"the wizard {caption!r} shows {texts} 30 s on, not {text!r}")
    if "press" in stopped:
        user.press(stopped["press"], stopped["page"][0])
    return problems


def ran(installer, kind, calls, check, seen, quiet=False):
    """The gate's calls and boxes in the relay log, and the check DLL's scan
    (check: [] or its one token) after them where the log shows it apart;
    in a quiet way no call of the gate's at all."""
    problems = []
    if quiet:
        # No gate: every call in the log is the check's (Inno Setup's own
        # are those of other threads than the gate's, which it never loaded).
        installer.log.apart_from_gate = False
    got = installer.log.summary()
    if quiet and kind in CHECK_SCAN_SEEN:
        if got != " ".join(check):
            problems.append(f"the gate ran, or the check scanned other than once: the calls "
                            f"{got!r}, want only the check's {' '.join(check)!r}")
        return problems
    if got != calls:
        problems.append(f"the gate's calls {got!r}, not {calls!r}")
    boxes = [t.split(">")[0] for t in installer.log.tokens() if not t.startswith("scan")]
    if seen != boxes:
        problems.append(f"boxes answered {seen}, but the gate showed {boxes}")
    others = installer.log.tokens(of_others=True)
    if kind in CHECK_SCAN_SEEN and others != check:
        problems.append(f"after the gate the check scanned {others}, want {check}")
    return problems


def nothing_installed(session, files, mentions):
    """Nothing of the product after a stop: no file, no folder, no registry
    value or uninstall entry that names it (mentions: as many as before)."""
    problems = []
    if files.product_folders():
        problems.append(f"the product's folder is there: {files.product_folders()}, "
                        f"holding {[p.name for f in files.product_folders() for p in f.iterdir()]}")
    # The wineserver writes what the installer left in the registry to its
    # files as it ends; nothing of the case runs under Wine after this.
    if session is not None:
        session.end_wine()
    now = files.registry_mentions(session)
    if now != mentions:
        problems.append(f"the registry names Velmoric {now} times, {mentions} before the "
                        f"install: a value or an uninstall entry was left")
    return problems


def maintenance(build_dir, installer, payloads, files):
    """What is done to the product afterwards, with Developer Studio open:
    (what, command, whether the product is still there after it, what it
    does). "asks": it writes the product's files in a mode that shows UI,
    so the gate asks, the user cancels and it stops as after the gate,
    showing what msi_qb's way shows; "stops": it writes them with no UI, so
    it stops at once with no box; "runs": an uninstall, which runs no gate
    and ends with 0."""
    if installer == "msi":
        # A repair, by the properties msiexec /fomus sets; a change, which
        # adds the product's one feature again; then the uninstall.
        return [("repair", msi_command(build_dir, "/i", "REINSTALL=ALL",
                                       "REINSTALLMODE=omus", "/qb"), True, "asks"),
                ("change", msi_command(build_dir, "/i", "ADDLOCAL=Main", "/qb"), True, "asks"),
                ("quiet repair", msi_command(build_dir, "/i", "REINSTALL=ALL",
                                             "REINSTALLMODE=omus", "/qn"), True, "stops"),
                ("uninstall", msi_command(build_dir, "/x", "/qn"), False, "runs")]
    if installer == "nsis":
        return [("run again", [windows_path(built_file(build_dir, "nsis")), "/S"],
                 True, "stops")]
    if installer == "inno" and payloads:
        # Setup's uninstaller, in the product's folder.
        folder = payloads[0].parent.relative_to(files.drive_c)
        return [("run again", [windows_path(built_file(build_dir, "inno")), "/SILENT"],
                 True, "asks"),
                ("run again quietly", [windows_path(built_file(build_dir, "inno")),
                                       "/VERYSILENT", "/SUPPRESSMSGBOXES"], True, "stops"),
                ("uninstall",
                 ["C:\\" + str(folder / "unins000.exe").replace("/", "\\"), "/VERYSILENT"],
                 False, "runs")]
    return []


def maintain(session, user, files, what, command, kept, does, kind):
    """A repair, a change, a run again or an uninstall with a Developer
    Studio window open (does: of maintenance). Where the gate asks, its
    warning box comes up and the user cancels: the installer stops as it
    does after the gate, the product left as it was. Where it does not, no
    box of the gate's comes up and nothing waits."""
    remover = Installer(session, command, GATE_COPY.get(kind))
    problems = []
    if does == "asks":
        box = user.showing(30)
        if box is None:
            problems.append(f"{what}: no box of the gate's came up within 30 s")
        else:
            problems += [f"{what}: {p}" for p in check_box(box, "warn", session.arch)]
            user.answer("cancel")
            stopped = WAYS["inno_silent" if kind == "inno" else "msi_qb"]["stopped"]
            problems += [f"{what}: {p}" for p in see_stop(user, stopped)]
    else:
        problems += watch_quiet(remover, user, what)
    status = remover.wait(60)
    print(f"{what}: {remover.seconds:.1f} s")
    want = 0 if does == "runs" else STOPPED_STATUS[kind]
    if status != want:
        problems.append(f"{what}: exit status {status}, not {want}")
    if does == "asks":
        problems += [f"{what}: {p}" for p in ran(remover, kind, "scan(yes) warn>2",
                                                 ["scan(yes)"], ["warn"])]
    elif does == "stops":
        problems += [f"{what}: {p}" for p in ran(remover, kind, "", ["scan(yes)"], [], True)]
    elif remover.log.calls:
        problems.append(f"{what}: the gate ran: {remover.log.summary()!r}")
    if kept:
        if len(files.payloads()) != 1:
            problems.append(f"{what}: installed payload {files.payloads()}")
        if files.product_files() != PRODUCT_FILES[kind]:
            problems.append(f"{what}: the product's folder holds {files.product_files()}, "
                            f"want {PRODUCT_FILES[kind]}")
    else:
        # Inno Setup's uninstaller ends while a copy of it in the temporary
        # folder still removes the product's folder.
        if not wait_until(lambda: not files.payloads(), 30, step=0.1):
            problems.append(f"{what}: the payload is still there 30 s after the end: "
                            f"{files.payloads()}")
    if files.left_behind():
        problems.append(f"{what}: copies of the gate or the check DLL left: "
                        f"{files.left_behind()}")
    return problems


# A repair, a change and an upgrade of the installed product whose check
# cannot run: the healthy copy of the example installs it, and each fault's
# MSI, which has its product code (and as msi_upgrade_check_FAULT version
# 1.0.1), runs over it with /qn. Each must stop at run time with
# UNCHECKED_STATUS, the product left as it was, no box shown; Wine 8.0,
# given an MSI without the DLL's Binary row, ends with its own
# WINE_MISSING_DLL instead, before the error action, which a Windows
# Installer that failed the action would run. what: (the build's name, the
# properties).
FAULT_MAINTENANCE = {
    "repair": ("msi_check_{fault}", ["REINSTALL=ALL", "REINSTALLMODE=vomus"]),
    "change": ("msi_check_{fault}", ["ADDLOCAL=Main"]),
    "upgrade": ("msi_upgrade_check_{fault}", ["REINSTALL=ALL", "REINSTALLMODE=vomus"]),
}
UNCHECKED_STATUS = 1603
WINE_MISSING_DLL = 1627


def product_code(msi):
    """The ProductCode property of an MSI, read with msiinfo."""
    out = run(["msiinfo", "export", msi, "Property"], timeout=60).stdout
    codes = [line.split("\t")[1].strip() for line in out.splitlines()
             if line.startswith("ProductCode\t")]
    if len(codes) != 1:
        raise Failure(f"{msi} has {len(codes)} ProductCode properties")
    return codes[0]


def run_fault_maintenance(session, files, fault):
    """FAULT_MAINTENANCE's runs of one fault's MSIs; problems."""
    build_dir = session.build_dir
    healthy = built_file(build_dir, "msi_check_healthy")
    # Removed by its product code: after a fault's MSI has run with
    # REINSTALLMODE=v, Wine 8.0 refuses the healthy MSI's own /x (1638).
    product = product_code(healthy)
    user = session.answer_box()  # the first Wine program: see run_case
    Installer(session, ["msiexec", "/x", product, "/qn"]).wait()
    files.remove_payloads()
    status = Installer(session, msi_command(build_dir, "/i", "/qn", msi=healthy)).wait()
    if status != 0 or len(files.payloads()) != 1:
        raise Failure(f"the healthy copy installed with {status}: {files.payloads()}")
    problems = []
    want = WINE_MISSING_DLL if fault == "missing" else UNCHECKED_STATUS
    for what, (name, properties) in FAULT_MAINTENANCE.items():
        msi = built_file(build_dir, name.format(fault=fault))
        installer = Installer(session, msi_command(build_dir, "/i", *properties, "/qn", msi=msi))
        problems += watch_quiet(installer, user, what)
        status = installer.wait()
        print(f"{what}: exit status {status}, {installer.seconds:.1f} s")
        if status != want:
            problems.append(f"{what} whose check cannot run ({fault}): exit status {status}, "
                            f"not {want}")
        if installer.log.calls:
            problems.append(f"{what}: the gate or the check scanned: {installer.log.summary()!r}")
        if len(files.payloads()) != 1 or files.payloads()[0].read_bytes() != PAYLOAD.read_bytes():
            problems.append(f"{what}: the product was not left as it was: {files.payloads()}")
        if files.left_behind():
            problems.append(f"{what}: copies of the gate or the check DLL left: "
                            f"{files.left_behind()}")
    status = Installer(session, ["msiexec", "/x", product, "/qn"]).wait()
    if status != 0 or files.payloads():
        problems.append(f"the uninstall after them ended with {status}, leaving "
                        f"{files.payloads()}")
    return problems
