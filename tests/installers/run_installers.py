#!/usr/bin/env python3
"""Tests of the example installers under Wine, with the gate as their
client: the NSIS installers pressed through their wizard (the gate asking
in the Section or in .onInit) and run with /S, the MSI with msiexec /qn,
/qb and with full UI (no /q, as a double-click runs it; the example has no
dialogs of its own, and Wine shows none), the Inno Setup one pressed
through its wizard and run with /SILENT and /VERYSILENT; each with no
Developer Studio window, and with one that the user closes, leaves open or
cancels on. What the user sees comes from answer_box; what the gate did,
from Wine's relay log of its scans and boxes; what the installer did, from
its exit status and from the files in the Wine prefix.

  run_installers.py --list                      names of the cases
  run_installers.py readme                      the README's excerpts are in the examples
  run_installers.py CASE BUILD_DIR [--arch A] [--prefix DIR]
                                                runs one case (WAY.SCENARIO)

The prefix is the e2e tests' (BUILD_DIR/e2e/prefix, 32-bit) unless --prefix
and --arch (the prefix's WINEARCH) name another.
"""
import argparse
import os
import re
import shutil
import sys
import textwrap
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))
import winedesk  # noqa: E402
from run_e2e import PROJECT_TITLE, check_box  # noqa: E402
from winedesk import WARNING_TEXT, Failure  # noqa: E402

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

CASES = [f"{way}.{scenario}" for way in WAYS for scenario in SCENARIOS]


class Prefix:
    """The files of a Wine prefix that the installers and the gate leave."""

    def __init__(self, prefix, gate):
        self.drive_c = Path(prefix) / "drive_c"
        self.gate = Path(gate).read_bytes()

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
        kind = "warn" if box["text"] == WARNING_TEXT else "err"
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


# The README's installer section quotes the examples: each code block there
# that follows a paragraph naming an example file must be in that file,
# line for line (the whole block may be indented less than there).
README_SECTION = "## For installer authors"
EXAMPLE_FILE = re.compile(r"`(examples/[^`]+)`")


def check_readme():
    text = (SOURCE_DIR / "README.md").read_text()
    section = text.split(README_SECTION, 1)[1].split("\n## ", 1)[0]
    problems = []
    quoted = set()
    paragraph = ""
    for chunk in re.split(r"\n\s*\n", section):
        lines = chunk.split("\n")
        if not all(line.startswith("    ") or not line.strip() for line in lines):
            paragraph = chunk
            continue
        block = textwrap.dedent("\n".join(line[4:] for line in lines))
        names = EXAMPLE_FILE.findall(paragraph)
        if not names:
            continue
        name = names[-1]
        source = (SOURCE_DIR / name).read_text().split("\n") if (SOURCE_DIR / name).is_file() \
            else []
        height = block.count("\n") + 1
        if not any(textwrap.dedent("\n".join(source[i:i + height])) == block
                   for i in range(len(source))):
            problems.append(f"README block after {paragraph[-60:]!r} is not in {name}: "
                            f"{block.splitlines()[:3]}...")
        quoted.add(name)
    for name in ("examples/nsis/velmoric.nsi", "examples/wix/velmoric.wxs",
                 "examples/inno/velmoric.iss"):
        if name not in quoted:
            problems.append(f"README quotes nothing of {name} (quoted: {sorted(quoted)})")
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?")
    parser.add_argument("build_dir", nargs="?", type=Path)
    parser.add_argument("--arch", default="win32", choices=["win32", "win64"])
    parser.add_argument("--prefix", type=Path)
    args = parser.parse_args(argv[1:])
    if args.list:
        print(";".join(["readme", *CASES]))
        return 0
    if args.case == "readme":
        problems = check_readme()
    elif args.case in CASES and args.build_dir:
        build_dir = args.build_dir.resolve()
        prefix = (args.prefix or build_dir / "e2e" / "prefix").resolve()
        way, scenario = args.case.split(".")
        winedesk.bounded(240)
        started = time.monotonic()
        try:
            if not (prefix / "system.reg").exists():
                raise Failure(f"no Wine prefix at {prefix}; run the e2e.prefix test first")
            with winedesk.Session(prefix, build_dir, args.arch) as session:
                files = Prefix(prefix, build_dir / "devstudio-gate.exe")
                problems = run_case(session, files, WAYS[way], SCENARIOS[scenario])
        except Failure as failure:
            problems = [str(failure)]
        print(f"{args.case} ({args.arch}): {time.monotonic() - started:.1f} s")
    else:
        parser.print_usage()
        return 2
    for problem in problems:
        print("FAIL", problem)
    if not problems:
        print("ok", args.case)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
