"""Tests of the example installers under Wine, with the gate as their
client: the NSIS installers pressed through their wizard (the gate asking
in the Section or in .onInit) and run with /S, the MSI with msiexec /qn,
/qb and with full UI (no /q, as a double-click runs it; the example has no
dialogs of its own, and Wine shows none), the Inno Setup one pressed
through its wizard and run with /SILENT and /VERYSILENT; each with no
Developer Studio window, and with one that the user closes, leaves open or
cancels on, or, in the modes that show no UI, that is open (no box, a stop
at once); and the examples built with the check DLL missing or not a DLL,
which must stop all the same. What the user sees comes from answer_box;
what the gate did, from Wine's relay log of its scans and boxes; what the installer did, from
its exit status and from the files in the Wine prefix. Also: the
README's excerpts of the examples are the examples' own lines.

The cases, at the end: each way of tests/harness/installs.py's WAYS with
each of its SCENARIOS that pairs with it (installs.pairs; WAY.SCENARIO),
shared with the planting tests, in both prefixes; WAY.shown, how each way
starts the gate; WAY.foreground; click.ENGINE, each way that shows the
box answered by real clicks (CLICKS); own_title; msi_sequences, which
sequence runs the MSI's gate at each UI level; msi_icon_less_box, Wine's
icon-less box of the MSI's error action read as "none" at once;
msi_maintenance.check_FAULT, a repair, a change and
an upgrade whose check cannot run (installs.FAULT_MAINTENANCE); readme,
the docs' excerpts of the examples, and nsis_header_beside, the NSIS header
in a folder of its own (no Wine); readme_own_installer.ENGINE, each
engine's page's way to try an installer with nothing of ours (OWN_PAGES).
"""
import contextlib
import fcntl
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

from harness import installs, wine
from harness.helpers import Session
from harness.run import BOTH, SOURCE_DIR, Case, Failure, built_file, run, wait_until
from harness.texts import DEVSTUDIO
from harness.texts import HELPER_LINES as L
from harness.wine import RELAY_INCLUDE, windows_path

# An installer whose own window title holds the phrase finds itself: with no
# Developer Studio window the gate asks, again after OK, and after Cancel the
# check stops the install. Its wizard, as velmoric.nsi's, under its own name.
OWN_TITLE = "Velmoric for Microsoft Developer Studio"
# Its stop names the installer's own Name, as the header's default text does.
OWN_TITLE_WAY = dict(installer="nsis_own_title", args=[], wizard="first",
                     stopped=dict(installs.STOP_BOX, box=OWN_TITLE + " Setup",
                                  text=installs.STOPPED_TEXT.replace("Velmoric", OWN_TITLE, 1),
                                  page=(OWN_TITLE + " Setup: Completed",
                                        installs.NSIS_STOPPED_STATUS),
                                  press="Cancel"))
OWN_TITLE_SCENARIO = dict(open=False, steps=["ok", "cancel"],
                          calls="scan(yes) warn>1 scan(yes) err>2", stops=True)

# How each way starts the gate: copies of the installers with a probe in its
# place (tests/wine/show_state.cpp, built by tests/installers), run with no
# Developer Studio window; the probe writes down GetStartupInfo's
# STARTF_USESHOWWINDOW bit and wShowWindow. On Windows the first ShowWindow
# of a process takes the state its starter set, so the gate's first box
# shows as the installer asks. Shown means no state set, or one that shows
# the window, activated, at its own size (SHOWN). Not SW_HIDE, the minimized
# ones, SW_SHOWMAXIMIZED, or SW_SHOWNOACTIVATE, SW_SHOWNA and SW_RESTORE,
# which need not bring the box before the wizard: hidden, minimized or
# behind, the box is not seen and the install looks hung. A quiet way, one
# that shows no UI, must not start it at all. The probe's installers are
# the build's KIND_show_state (run.built_file).
SHOWN = {1: "SW_SHOWNORMAL", 5: "SW_SHOW", 10: "SW_SHOWDEFAULT"}
PROBE_LINE = re.compile(r"^flags=(?P<flags>[01]) show=(?P<show>\d+)$")


def shown(line):
    """Whether the probe's line tells of a start that shows the gate."""
    match = PROBE_LINE.match(line)
    return match is not None and (match["flags"] == "0" or int(match["show"]) in SHOWN)


def run_shown(session, way):
    """The show state the installer starts the probe with; problems."""
    kind = way["installer"]
    build_dir = session.build_dir
    installer = windows_path(built_file(build_dir, f"{kind}_show_state"))
    if kind == "msi":
        command = ["msiexec", "/i", installer, *way["args"]]
    else:
        command = [installer, *way["args"]]
    record = session.prefix / "drive_c" / "show_state.txt"
    session.env["SHOW_STATE_FILE"] = windows_path(record)
    user = session.answer_box()
    started = installs.Installer(session, command)
    caption, last_button, ended = installs.WIZARDS.get(kind, (None, None, None))
    if way.get("wizard"):
        user.press("Install", caption)
        user.press(last_button, ended)
    status = started.wait()
    states = record.read_text().splitlines() if record.is_file() else []
    print(f"the probe was started with {states}")
    problems = []
    if status != 0:
        problems.append(f"exit status {status}, not 0")
    if way.get("quiet", False):
        if states:
            problems.append(f"the probe was started with {states} in a quiet way, want no start")
    elif len(states) != 1 or not shown(states[0]):
        problems.append(f"the probe was started with {states} (STARTF_USESHOWWINDOW, "
                        f"wShowWindow), want one start with flags=0 or a show state of "
                        f"{SHOWN}")
    return problems


# Which sequence runs the gate, in each UI level and kind of run: the
# probe's copy of the MSI (msi_show_state) writes a line at each start of
# the probe in the gate's place, and msiexec's log (/l*v) says from where:
# the gate's first "Action start" line before ExecuteAction's is the UI
# sequence's, after it (or with no ExecuteAction, as with no UI sequence)
# the execute sequence's. Wine also logs a start of the execute sequence's
# row where firstSequence skips it: the probe tells how often it ran. Run
# with no Developer Studio window, so that the gate ends at once.
SEQUENCE_CASES = [
    # run         installed  msiexec's options                          runs the gate
    ("install",   False, ["/qn"],                                          None),
    ("install",   False, ["/qb"],                                          "execute"),
    ("install",   False, ["/passive"],                                     "execute"),
    ("install",   False, ["/qr"],                                          "UI"),
    ("install",   False, [],                                               "UI"),
    ("repair",    True,  ["REINSTALL=ALL", "REINSTALLMODE=omus"],          "UI"),
    ("change",    True,  ["ADDLOCAL=Main"],                                "UI"),
    ("repair",    True,  ["REINSTALL=ALL", "REINSTALLMODE=omus", "/qb"],   "execute"),
    ("repair",    True,  ["REINSTALL=ALL", "REINSTALLMODE=omus", "/qn"],   None),
    ("uninstall", True,  [],                                               None),
    ("uninstall", True,  ["/qb"],                                          None),
    ("uninstall", True,  ["/qn"],                                          None),
]
GATE_ACTION = "AskToCloseDevStudio"
ACTION_START = re.compile(r"^Action start [\d:]+: (\w+)\.$", re.M)


def started_from(log):
    """The sequence whose row of the gate's action the log starts first."""
    started = ACTION_START.findall(log)
    if GATE_ACTION not in started:
        return None
    if "ExecuteAction" in started and started.index(GATE_ACTION) < started.index("ExecuteAction"):
        return "UI"
    return "execute"


def run_sequences(session):
    """SEQUENCE_CASES with the probe's MSI; problems, and the table seen."""
    build_dir = session.build_dir
    msi = windows_path(built_file(build_dir, "msi_show_state"))
    record = session.prefix / "drive_c" / "show_state.txt"
    log = session.prefix / "drive_c" / "sequence.log"
    session.env["SHOW_STATE_FILE"] = windows_path(record)
    files = installs.Prefix(session.prefix, build_dir / "devstudio-gate.exe")
    session.answer_box()  # the first Wine program: see installs.run_case

    def msiexec(*args):
        return installs.Installer(session, ["msiexec", *args]).wait()

    problems = []
    for run, installed, options, want in SEQUENCE_CASES:
        what = f"{run} {' '.join(options) or '(full UI)'}"
        msiexec("/x", msi, "/qn")
        files.remove_payloads()
        if installed and msiexec("/i", msi, "/qn") != 0:
            raise Failure(f"{what}: the install before it failed")
        record.unlink(missing_ok=True)
        log.unlink(missing_ok=True)
        status = msiexec("/x" if run == "uninstall" else "/i", msi, *options, "/l*v",
                         windows_path(log))
        starts = record.read_text().splitlines() if record.is_file() else []
        text = log.read_bytes().decode("latin-1") if log.is_file() else ""
        level = re.search(r"Property\(S\): UILevel = (\d)", text)
        got = started_from(text) if starts else None
        print(f"{what}: UILevel {level[1] if level else '?'}, the gate ran {len(starts)} times, "
              f"from the {got or '-'} sequence; exit status {status}")
        if status != 0:
            problems.append(f"{what}: exit status {status}, not 0")
        if len(starts) != (1 if want else 0) or got != want:
            problems.append(f"{what}: the gate ran {len(starts)} times, from the {got} sequence "
                            f"(its actions as logged: "
                            f"{[a for a in ACTION_START.findall(text) if a in (GATE_ACTION, 'ExecuteAction')]}), "
                            f"want {'once from the ' + want + ' sequence' if want else 'never'}")
    msiexec("/x", msi, "/qn")
    files.remove_payloads()
    record.unlink(missing_ok=True)
    log.unlink(missing_ok=True)
    return problems


# Where each way's box comes up: in the ways that start the gate from a
# process whose wizard is not in front, the installer hands on its right to
# the foreground (AllowSetForegroundWindow(ASFW_ANY)) just before it starts
# the gate: between that call and the gate's start it opens no file and
# starts no other process. Where it has a window, it takes the front back
# after the gate has ended (SetForegroundWindow, by NSIS's BringToFront or
# Inno Setup's BringToFrontAndRestore) and before it loads the check DLL.
# Wine has no foreground lock, so what these calls grant cannot be seen:
# the relay log shows that they are made, and when. Each way meets the
# cancel scenario, with the prefix's RelayInclude extended for the run.
FOREGROUND = {
    # way: (hands on the foreground before the gate, takes the front back after it)
    "nsis_ui": (False, True),
    "nsis_oninit_ui": (True, False),
    "inno_ui": (False, False),
    "inno_silent": (True, True),
    "inno_verysilent_boxes": (True, False),
}
FOREGROUND_RELAY = RELAY_INCLUDE + (";user32.AllowSetForegroundWindow;user32.SetForegroundWindow"
                                    ";kernel32.CreateProcessW;kernel32.CreateFileW")


@contextlib.contextmanager
def relay_include(session, functions):
    """The prefix's RelayInclude set to functions for the programs started
    meanwhile (Wine reads it as a process starts), and put back after; one
    case at a time per prefix."""
    def set_to(value):
        run(["wine", "reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude",
             "/t", "REG_SZ", "/d", value, "/f"], env=dict(session.env, WINEDEBUG="-all"),
            timeout=120)
    with open(session.prefix / "relay-include.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        set_to(functions)
        try:
            yield
        finally:
            set_to(RELAY_INCLUDE)


def foreground(way_name):
    """A case that runs way_name's install (the cancel scenario) with its
    foreground calls logged, and checks them against FOREGROUND."""
    way = installs.WAYS[way_name]
    hands_on, takes_front = FOREGROUND[way_name]

    def case(context):
        logs = []
        with Session.of(context) as session, relay_include(session, FOREGROUND_RELAY):
            files = installs.Prefix(session.prefix, context.exe)
            problems = installs.run_case(session, files, way, installs.SCENARIOS["cancel"], logs)
        return problems + installs.foreground_problems(logs[0].lines, hands_on, takes_front)
    return case


# Each way that shows the gate's box, answered as a user answers it: the
# wizard's Install, OK on the warning and Cancel on the error box, by one
# real click each, through the X server (installs.click); one case per
# engine, its ways in turn, each printing how the box came up
# (docs/behaviour.md, "As the box comes up, and one click").
CLICKS = {
    # engine: its ways that show the box
    "nsis": ["nsis_ui", "nsis_oninit_ui"],
    "msi": ["msi_ui", "msi_qr", "msi_qb"],
    "inno": ["inno_ui", "inno_silent", "inno_verysilent_boxes"],
}


def clicks(ways):
    """A case that runs the click scenario in each of ways, in one session."""
    def case(context):
        problems = []
        with Session.of(context) as session:
            files = installs.Prefix(session.prefix, context.exe)
            for way in ways:
                print(f"{way}:")
                problems += [f"{way}: {p}" for p in installs.run_case(
                    session, files, installs.WAYS[way], installs.SCENARIOS["click"])]
        return problems
    return case


def install(way, scenario):
    """A case that runs one install, way meeting scenario."""
    def case(context):
        with Session.of(context) as session:
            files = installs.Prefix(session.prefix, context.exe)
            return installs.run_case(session, files, way, scenario)
    return case


def in_session(test):
    """A case that runs test(session) under Wine."""
    def case(context):
        with Session.of(context) as session:
            return test(session)
    return case


def started_shown(way):
    """A case that runs way's probe installer (run_shown)."""
    def case(context):
        with Session.of(context) as session:
            return run_shown(session, way)
    return case


# Wine's box of the MSI's error action (FAULTS' msi broken) holds an icon
# control with no icon: answer_box must read it as "none" at once, not wait
# its icon wait (kIconSeconds) for a colour that never comes. Looked at
# twice: the first look waits for the box, the second, timed, only reads
# it. The bound keeps a wait like the icon wait from passing; it is no
# timing of the look.
ICON_LESS_BOUND = L["kIconSeconds"] / 3


def icon_less_box(session):
    shown = installs.FAULTS[("msi", "broken")]["shown"]
    user = session.answer_box()
    installer = installs.Installer(session, installs.msi_command(
        session.build_dir, "/i", msi=built_file(session.build_dir, "msi_check_broken")))
    first = user.look(shown["box"])
    started = time.monotonic()
    again = user.look(shown["box"])
    seconds = time.monotonic() - started
    print(f"the box {shown['box']!r} read again in {seconds:.3f} s (bound {ICON_LESS_BOUND:.1f} s, "
          f"a third of the icon wait); icon {first['icon']}, then {again['icon']}")
    problems = [f"the {which} look at the box {shown['box']!r} read {box}, want its text "
                f"{shown['text']!r} and icon none"
                for which, box in (("first", first), ("second", again))
                if box["icon"] != "none" or box["text"] != shown["text"]]
    if seconds >= ICON_LESS_BOUND:
        problems.append(f"reading the box took {seconds:.1f} s, not under {ICON_LESS_BOUND:.1f} s: "
                        f"its icon-less icon control was waited on")
    user.answer("ok", shown["box"])
    status = installer.wait()
    return problems + installs.status_problems("msi", installs.SCENARIOS["check_broken"], status)


# The README and docs/*.md quote the examples: each code block that follows
# a paragraph naming an example's source (or an include) must be in that
# file, line for line, leaving out only the file's comment lines (the whole
# block may be indented less than there); a line "..." in a block stands
# for lines left out, so each part must be there, in the block's order.
# Blocks after a paragraph naming include/devstudio-gate.iss are the recipe
# in full, as the preprocessor writes it out for the example's use
# (EXPANDED). A block of msibuild lines must be what the build's WiX step
# prints for the example; a block of makensis, wixl, build_msi.py or
# add_custom_actions.py commands, an author's own build, must run as
# written (example_commands). A block after a paragraph that says it goes
# "in place of `${DevStudioGate}` in `examples/nsis/NAME.nsi`" (or of
# `${DevStudioGateOnInit}`) is the header's recipe written out: put there,
# without the !include, it must build the example's installer byte for byte
# (plain_recipe).
DOCS = ["README.md", *sorted(f"docs/{p.name}" for p in (SOURCE_DIR / "docs").glob("*.md"))]
EXAMPLE_FILE = re.compile(r"`((?:examples|include)/[^`]+\.(?:nsi|wxs|iss|wxi))`")
IN_PLACE = re.compile(r"in place of\s+`(\$\{DevStudioGate(?:OnInit)?\})`\s+in\s+"
                      r"`(examples/nsis/[^`]+\.nsi)`")
NSIS_HEADER = SOURCE_DIR / "include" / "devstudio-gate.nsh"
NSIS_INCLUDE = '!include "devstudio-gate.nsh"\n'
COMMENT = {".nsi": (";", "#"), ".iss": (";", "//")}
# The include, as the build's tests/installers/inno/expanded.iss writes out
# the preprocessor's output (the build's name of that file), the folder in
# which the include found the two files left out of its [Files] lines.
EXPANDED = {"include/devstudio-gate.iss": "inno_expanded_text"}
FOUND_BESIDE = re.compile(r'^Source: "[A-Za-z]:\\[^"]*\\', re.M)
COMMANDS = ("makensis ", "wixl ", "python3 add_custom_actions.py ", "python3 build_msi.py ")
WIX = SOURCE_DIR / "examples" / "wix"
WXI = SOURCE_DIR / "include" / "devstudio-gate.wxi"


def code_lines(name, lines):
    return [line for line in lines if not line.strip().startswith(COMMENT.get(Path(name).suffix, ()))]


# The files an example's folder holds beside the scripts, the payload last;
# each stand-in holds its own name, so that no two are alike.
STAND_INS = ("devstudio-gate.exe", "devstudio-check.dll", "devstudio-check-x64.dll",
             "velmoric.txt")


def example_folder(work):
    """A folder as an example's build has it: the sources (the WiX one also
    as product.wxs), the include, the WiX step's scripts and empty stand-ins
    of the files they name. What the step writes depends on the tables alone, and
    check_msi.py compares the stand-ins with themselves."""
    work.mkdir(exist_ok=True)
    for name in STAND_INS:
        (work / name).write_bytes(name.encode())
    for source in [*(SOURCE_DIR / "examples" / "nsis").glob("*.nsi"), WIX / "velmoric.wxs",
                   WIX / "add_custom_actions.py", WIX / "check_msi.py", WIX / "build_msi.py",
                   WXI, NSIS_HEADER]:
        shutil.copy(source, work)
    shutil.copy(WIX / "velmoric.wxs", work / "product.wxs")


def msibuild_statements():
    """What examples/CMakeLists.txt's WiX step, build_msi.py, prints for
    velmoric.wxs: a line for each table add_custom_actions.py imports into
    velmoric.unchecked.msi, which wixl made from the source with its include
    resolved (wixl -E) as the step hands it over (--for-wixl)."""
    sys.path.insert(0, str(WIX))
    import add_custom_actions  # noqa: E402
    with tempfile.TemporaryDirectory() as work:
        example_folder(Path(work))
        resolved = Path(work) / "resolved.wxs"
        resolved.write_bytes(subprocess.run(["wixl", "-E", "velmoric.wxs"], cwd=work, check=True,
                                            capture_output=True, timeout=60).stdout)
        add_custom_actions.for_wixl(resolved, Path(work) / "for-wixl.wxs")
        subprocess.run(["wixl", "-o", "velmoric.unchecked.msi", "for-wixl.wxs"], cwd=work,
                       check=True, capture_output=True, timeout=60)
        todo = add_custom_actions.changes(resolved, "msiinfo",
                                          Path(work) / "velmoric.unchecked.msi")
    return add_custom_actions.lines("velmoric.unchecked.msi", todo)


def plain_recipe(block, use, name):
    """The block put into the example name in place of its line use, and
    its !include dropped, built with makensis beside the example itself:
    the two installers must be the same bytes."""
    source = (SOURCE_DIR / name).read_text()
    lines = [line for line in source.split("\n") if line.strip() == use]
    if len(lines) != 1 or NSIS_INCLUDE not in source:
        return [f"{name} holds {len(lines)} lines {use} (want one) and "
                f"{'an' if NSIS_INCLUDE in source else 'no'} !include of the header"]
    indent = lines[0][:len(lines[0]) - len(lines[0].lstrip())]
    written = "\n".join(indent + line if line else line for line in block.split("\n"))
    plain = source.replace(NSIS_INCLUDE, "").replace(lines[0], written)
    out = re.search(r'^OutFile "([^"]+)"', source, re.M)[1]
    with tempfile.TemporaryDirectory() as work:
        example_folder(Path(work))
        (Path(work) / "plain.nsi").write_text(plain.replace(out, "plain-" + out))
        for script in (Path(name).name, "plain.nsi"):
            result = subprocess.run(["makensis", "-NOCD", "-WX", "-V2", script], cwd=work,
                                    capture_output=True, text=True, timeout=120)
            if result.returncode != 0:
                return [f"{script} (the block in place of {use} in {name}) does not build: "
                        f"{(result.stdout + result.stderr)[-600:]!r}"]
        example = (Path(work) / out).read_bytes()
        written_out = (Path(work) / ("plain-" + out)).read_bytes()
    if example != written_out:
        return [f"the block in place of {use} in {name} builds an installer of "
                f"{len(written_out)} bytes that differs from the example's ({len(example)} bytes)"]
    return []


def header_beside(context):
    """velmoric.nsi built as an author may lay it out: the header and the
    three files in a folder of their own (gate/), included from there by a
    script in the folder above, built without -NOCD (makensis reads the
    script's own files beside the script). The header must take the three
    from its own folder: the installer is the example's, byte for byte."""
    source = (SOURCE_DIR / "examples" / "nsis" / "velmoric.nsi").read_text()
    out = re.search(r'^OutFile "([^"]+)"', source, re.M)[1]
    with tempfile.TemporaryDirectory() as work:
        beside, author = Path(work) / "beside", Path(work) / "author"
        example_folder(beside)
        (author / "gate").mkdir(parents=True)
        for name in ("devstudio-gate.nsh", *STAND_INS[:-1]):
            shutil.copy(beside / name, author / "gate")
        shutil.copy(beside / STAND_INS[-1], author)
        (author / "velmoric.nsi").write_text(
            source.replace(NSIS_INCLUDE, NSIS_INCLUDE.replace('"devstudio', '"gate\\devstudio')))
        for cwd, command in ((beside, ["-NOCD", "velmoric.nsi"]),
                             (Path(work), ["author/velmoric.nsi"])):
            result = subprocess.run(["makensis", "-WX", "-V2", *command], cwd=cwd,
                                    capture_output=True, text=True, timeout=120)
            if result.returncode != 0:
                return [f"makensis {' '.join(command)} in {cwd.name}: "
                        f"{(result.stdout + result.stderr)[-600:]!r}"]
        example, laid_out = ((folder / out).read_bytes() for folder in (beside, author))
    if example != laid_out:
        return [f"the script beside gate/devstudio-gate.nsh builds an installer of "
                f"{len(laid_out)} bytes that differs from the example's ({len(example)} bytes)"]
    return []


# A use of the header's outside any Section or Function, on the script's
# line 4: makensis must stop there with the words docs/nsis.md quotes,
# which follow the paragraph that says "outside a `Section` or `Function`".
OUTSIDE_USES = ("${DevStudioGate}", "${DevStudioGateOnInit}")
OUTSIDE_SCRIPT = ('Name "Bob\'s Orrery"\nOutFile "orrery-setup.exe"\n' + NSIS_INCLUDE
                  + "{use}\nSection\nSectionEnd\n")
OUTSIDE = re.compile(r"outside a\s+`Section`\s+or\s+`Function`", re.I)


def outside_words():
    """The lines docs/nsis.md quotes makensis as printing for a use outside
    a Section or Function."""
    paragraph = ""
    for chunk in re.split(r"\n\s*\n", (SOURCE_DIR / "docs" / "nsis.md").read_text()):
        lines = chunk.strip("\n").split("\n")
        if not all(line.startswith("    ") or not line.strip() for line in lines):
            paragraph = chunk
        elif OUTSIDE.search(paragraph):
            return textwrap.dedent("\n".join(lines)).splitlines()
    raise Failure("docs/nsis.md quotes no makensis lines after a paragraph that says "
                  "\"outside a `Section` or `Function`\"")


def outside_section(context):
    """Each use outside a Section or Function, built beside the header: makensis
    fails at its line, printing the lines docs/nsis.md quotes, in order."""
    example_folder(context.work)
    want = outside_words()
    problems = []
    for number, use in enumerate(OUTSIDE_USES):
        script = context.work / f"outside-{number}.nsi"
        script.write_text(OUTSIDE_SCRIPT.format(use=use))
        result = subprocess.run(["makensis", "-NOCD", "-V2", script.name], cwd=context.work,
                                capture_output=True, text=True, timeout=120)
        said = (result.stdout + result.stderr).splitlines()
        at = [said.index(line) if line in said else None for line in want]
        stop = f'Error in script "{script.name}" on line 4 -- aborting creation process'
        if result.returncode == 0 or None in at or at != sorted(at) or stop not in said:
            problems.append(f"{use} outside a Section or Function: makensis ended with "
                            f"{result.returncode}, saying {said}; want a failure at line 4 "
                            f"that says the lines docs/nsis.md quotes, {want}, in order")
    return problems


def example_commands(block):
    """A build as the docs give it, run word for word by bash in such a
    folder, python3 being this one: each line must end with 0."""
    with tempfile.TemporaryDirectory() as work:
        example_folder(Path(work))
        env = dict(os.environ, PATH=f"{Path(sys.executable).parent}:{os.environ['PATH']}")
        result = subprocess.run(["bash", "-e", "-c", block], cwd=work, env=env,
                                capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        return [f"the commands {block.splitlines()} end with {result.returncode}: "
                f"{(result.stdout + result.stderr)[-600:]!r}"]
    return []


def expanded(build_dir, name):
    """The lines of an include as the preprocessor writes it out."""
    text = built_file(build_dir, EXPANDED[name]).read_text(encoding="utf-8-sig")
    return FOUND_BESIDE.sub('Source: "', text).replace("\r\n", "\n").split("\n")


def check_readme(build_dir):
    problems = []
    quoted = set()
    for doc in DOCS:
        paragraph = ""
        for chunk in re.split(r"\n\s*\n", (SOURCE_DIR / doc).read_text()):
            lines = chunk.strip("\n").split("\n")
            if not all(line.startswith("    ") or not line.strip() for line in lines):
                paragraph = chunk
                continue
            block = textwrap.dedent("\n".join(line[4:] for line in lines))
            if block.startswith("msibuild "):
                want = msibuild_statements()
                if block.splitlines() != want:
                    problems.append(f"{doc}: msibuild block {block.splitlines()} is not what the "
                                    f"WiX step runs: {want}")
                quoted.add("msibuild")
                continue
            if block.startswith(COMMANDS):
                problems += [f"{doc}: {problem}" for problem in example_commands(block)]
                quoted.update(line.split()[0] for line in block.splitlines())
                continue
            in_place = IN_PLACE.findall(paragraph)
            if in_place:
                use, name = in_place[-1]
                problems += [f"{doc}: {problem}" for problem in plain_recipe(block, use, name)]
                quoted.add(f"{name} {use}")
                continue
            names = EXAMPLE_FILE.findall(paragraph)
            if not names:
                continue
            name = names[-1]
            if name in EXPANDED:
                source = expanded(build_dir, name)
            else:
                source = (SOURCE_DIR / name).read_text().split("\n") \
                    if (SOURCE_DIR / name).is_file() else []
            source = code_lines(name, source)
            block = "\n".join(code_lines(name, block.split("\n")))
            at = 0
            for part in re.split(r"\n[ \t]*\.\.\.[ \t]*\n", block):
                part = textwrap.dedent(part)
                height = part.count("\n") + 1
                found = next((i for i in range(at, len(source))
                              if textwrap.dedent("\n".join(source[i:i + height])) == part), None)
                if found is None:
                    where = f"what the preprocessor makes of {name}" if name in EXPANDED else name
                    problems.append(f"{doc}: block after {paragraph[-60:]!r} is not in {where}"
                                    f"{' in this order' if at else ''}: "
                                    f"{part.splitlines()[:3]}...")
                    break
                at = found + height
            quoted.add(name)
    for name in ("examples/nsis/velmoric.nsi", "examples/wix/velmoric.wxs",
                 "examples/inno/velmoric.iss", "include/devstudio-gate.iss",
                 "include/devstudio-gate.wxi", "msibuild", "makensis", "wixl",
                 "examples/nsis/velmoric.nsi ${DevStudioGate}",
                 "examples/nsis/velmoric-oninit.nsi ${DevStudioGateOnInit}"):
        if name not in quoted:
            problems.append(f"the docs quote nothing of {name} (quoted: {sorted(quoted)})")
    return problems



# Each engine's page tells an author how to try their own installer under
# Wine with nothing of ours (the section OWN_SECTION): a block that opens
# Wine's Notepad on a file named so that its title, which the section
# quotes, holds the phrase; and a line that prints the installer's full
# exit status through Wine's cmd. Both run here word for word, by bash with
# the case's Wine as `wine`, in a folder that holds the example installer
# by its own name: with Notepad open the line must print the engine's stop
# (installs.STOPPED_STATUS) and leave the product uninstalled, with Notepad
# closed 0.
OWN_SECTION = "Trying your own installer under Wine"
OWN_PAGES = {
    # engine (the build's name of its example installer): its page
    "nsis": "docs/nsis.md",
    "msi": "docs/msi.md",
    "inno": "docs/inno.md",
}
NOTEPAD_TITLE = re.compile(r"`([^`]+ - Notepad)`")


def own_section(page):
    """The page's OWN_SECTION: (its code blocks, the titles it quotes)."""
    text = (SOURCE_DIR / page).read_text()
    heading = f"\n## {OWN_SECTION}\n"
    if heading not in text:
        raise Failure(f"{page} has no section {OWN_SECTION!r}")
    body = text.split(heading, 1)[1].split("\n## ", 1)[0]
    blocks = [textwrap.dedent("\n".join(line[4:] for line in chunk.strip("\n").split("\n")))
              for chunk in re.split(r"\n\s*\n", body)
              if all(line.startswith("    ") for line in chunk.strip("\n").split("\n"))]
    return blocks, NOTEPAD_TITLE.findall(body)


def own_installer(engine):
    """A case that runs engine's OWN_SECTION as an author would."""
    page = OWN_PAGES[engine]

    def case(context):
        blocks, titles = own_section(page)
        window = [b for b in blocks if "notepad" in b]
        status = [b for b in blocks if "errorlevel" in b]
        if len(window) != 1 or len(status) != 1 or len(titles) != 1:
            raise Failure(f"{page}, {OWN_SECTION!r}: {len(window)} blocks that open Notepad, "
                          f"{len(status)} that print the status and {len(titles)} Notepad "
                          f"titles quoted, want one each: {blocks}, {titles}")
        title = titles[0]
        if DEVSTUDIO not in title:
            raise Failure(f"{page}: Notepad's title as quoted, {title!r}, lacks {DEVSTUDIO!r}")
        folder = context.work / "author"
        folder.mkdir(parents=True, exist_ok=True)
        installer = built_file(context.build_dir, engine)
        shutil.copy(installer, folder / installer.name)
        with Session.of(context) as session:
            files = installs.Prefix(session.prefix, context.exe)
            user = session.answer_box()  # the first Wine program: see installs.run_case
            started, _ = wine.command(["wine"], session.env)
            # `command` so that the function does not call itself.
            shim = f'wine() {{ command {" ".join(map(shlex.quote, started))} "$@"; }}\n'

            # The status line ends as Wine's cmd does, with the status's low
            # 8 bits: only the window's block must end with 0.
            def bash(block, what, must_end_with_0=True):
                output = folder / f"{what}.out"
                with open(output, "w") as out:
                    # Notepad stays on in the background, holding out: never a pipe.
                    done = subprocess.run(["bash", "-e", "-c", shim + block], cwd=folder,
                                          env=session.env, stdin=subprocess.DEVNULL,
                                          stdout=out, stderr=subprocess.STDOUT, timeout=180)
                said = output.read_text(errors="replace")
                print(f"{what}: bash ended with {done.returncode}: {said!r}")
                if must_end_with_0 and done.returncode != 0:
                    raise Failure(f"{page}: {block.splitlines()} ended with {done.returncode}: "
                                  f"{said[-600:]!r}")
                return said

            def printed(what, want):
                lines = [line.strip() for line in bash(status[0], what, False).splitlines()
                         if line.strip()]
                if not lines or lines[-1] != str(want):
                    return [f"{page}: {status[0]!r} {what} printed {lines[-3:]}, want {want}"]
                return []

            bash(window[0], "notepad")
            if not wait_until(lambda: user.texts(title) is not None, 60, step=0.5):
                raise Failure(f"{page}: after {window[0].splitlines()} no window titled "
                              f"{title!r} came up")
            problems = printed("with Notepad open", installs.STOPPED_STATUS[engine])
            if files.payloads():
                problems.append(f"{page}: installed with Notepad open: {files.payloads()}")
            run(["wine", "taskkill", "/im", "notepad.exe"], env=session.env, timeout=60)
            if not wait_until(lambda: user.texts(title) is None, 60, step=0.5):
                raise Failure(f"Notepad ({title!r}) is still open after taskkill")
            problems += printed("with Notepad closed", 0)
            if not files.payloads():
                problems.append(f"{page}: nothing installed with Notepad closed")
            return problems
    return case


CASES = [
    *(Case(f"{way_name}.{name}", install(way, scenario), arches=way.get("arches", BOTH))
      for way_name, way in installs.WAYS.items() for name, scenario in installs.SCENARIOS.items()
      if installs.pairs(way_name, name)),
    *(Case(f"{way_name}.shown", started_shown(way), arches=BOTH)
      for way_name, way in installs.WAYS.items() if "built" not in way),
    *(Case(f"{way_name}.foreground", foreground(way_name), arches=BOTH)
      for way_name in FOREGROUND),
    *(Case(f"click.{engine}", clicks(ways), arches=BOTH)
      for engine, ways in CLICKS.items()),
    Case("own_title", install(OWN_TITLE_WAY, OWN_TITLE_SCENARIO), arches=BOTH),
    Case("msi_sequences", in_session(run_sequences), seconds=400, arches=BOTH),
    Case("msi_icon_less_box", in_session(icon_less_box), arches=BOTH),
    *(Case(f"msi_maintenance.check_{fault}",
           in_session(lambda session, fault=fault: installs.run_fault_maintenance(
               session, installs.Prefix(session.prefix, session.build_dir / "devstudio-gate.exe"),
               fault)), seconds=300, arches=BOTH)
      for fault in ("missing", "broken")),
    Case("readme", lambda context: check_readme(context.build_dir), seconds=60),
    Case("nsis_header_beside", header_beside, seconds=60),
    Case("nsis_outside_section", outside_section, seconds=60),
    *(Case(f"readme_own_installer.{engine}", own_installer(engine), arches=BOTH)
      for engine in OWN_PAGES),
]
