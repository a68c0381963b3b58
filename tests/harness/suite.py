"""The harness's own tests: with no Wine, the relay-log reader and parser
(relay.py) on an excerpt of a recorded log, gate-relay.txt (the gate under
Wine 8.0 with Developer Studio's window open: its first scan finds it, the
warning box is answered OK once the window is closed, the second scan finds
nothing), each row changing the excerpt in one place or not at all; the
judges of an install's exit status and, on another excerpt
(oninit-relay.txt), of an installer's foreground calls; ctest's registration
against the labels the docs name and the templates' fixtures; the width
scripts/test.sh gives ctest, with stand-ins for nproc, cmake and ctest; the
refusal of a bare ctest of the preset, under a real ctest; a helper that
Wine fails to start, played by a stand-in for wine, alone and in a whole
case as ctest runs one; a Wine 10 case with its chroot in /tmp; the judges
of what an installer left (installs.py) on a small prefix laid out here;
and under Wine, a case stopped half-way, which must leave no process
behind, and a passing one, which must leave nothing."""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

from harness import chroot, namespace, run
from harness.chroot import ROOT_VARIABLE
from harness.dialogues import common_controls
from harness.helpers import Helper
from harness.installs import (SCENARIOS, WAYS, Prefix, foreground_problems, nothing_installed,
                              status_problems)
from harness.relay import RelayLog
from harness.run import Case, Failure, wait_until

EXCERPT = Path(__file__).resolve().parent / "gate-relay.txt"
# An installer's relay log with its foreground calls logged (tests/installers'
# FOREGROUND_RELAY): the NSIS example that asks in .onInit, cancelled.
ONINIT_EXCERPT = Path(__file__).resolve().parent / "oninit-relay.txt"
GATE_THREAD = "0110"
# The lines of a scan by another thread than the gate's (an installer's own,
# or the check DLL's after the gate), put in before the gate's last line.
OTHER_SCAN = ["0120:Call user32.EnumWindows(00402738,0060fe3f) ret=0040272e",
              "0120:Ret  user32.EnumWindows() retval=00000000 ret=0040272e"]


def fed(lines, **options):
    """A RelayLog that has read lines as Wine writes them, a write a line,
    to the end of the log."""
    log = RelayLog(**options)
    write_end = os.dup(log.write_end)
    log.start()

    def write():
        for line in lines:
            os.write(write_end, (line + "\n").encode("latin-1"))
        os.close(write_end)
    threading.Thread(target=write, daemon=True).start()
    return log


def ended(log):
    log.thread.join(10)
    if log.thread.is_alive():
        raise Failure(f"the log was still being read 10 s after its end; {log.state()}")
    return log


def replaced(old, new):
    def change(lines):
        hits = [i for i, line in enumerate(lines) if old in line]
        if len(hits) != 1:
            raise Failure(f"the excerpt holds {old!r} on {len(hits)} lines, not one")
        return [line.replace(old, new) if i == hits[0] else line for i, line in enumerate(lines)]
    return change


def other_scan(lines):
    return lines[:-1] + OTHER_SCAN + lines[-1:]


# Columns: the change to the excerpt (None: as recorded); the log's options;
# the gate's calls as tokens() sums them up; the other threads' calls (with
# apart_from_gate); whether Common Controls 6 shows as loaded.
PARSE_CASES = {
    "as_recorded": (None, {}, "scan(yes) warn>1 scan(no)", None, True),
    "box_of_another_caption": (
        replaced('"Velmoric Installation"', '"Velmoric Setup"'), {},
        'scan(yes) box(00000000,004043a0 "To proceed with installation, please close Microsoft '
        'Developer Studio.",00404320 "Velmoric Setup",00000031)>1 scan(no)', None, True),
    "box_of_another_style": (
        replaced('"Velmoric Installation",00000031', '"Velmoric Installation",00000030'), {},
        'scan(yes) box(00000000,004043a0 "To proceed with installation, please close Microsoft '
        'Developer Studio.",00404320 "Velmoric Installation",00000030)>1 scan(no)', None, True),
    # Owned by a window (the one in front, say): under Wine answer_box sees no
    # owner even then, so the relay log alone tells it from the gate's box.
    "box_with_an_owner": (
        replaced("MessageBoxA(00000000,", "MessageBoxA(0001006e,"), {},
        'scan(yes) box(0001006e,004043a0 "To proceed with installation, please close Microsoft '
        'Developer Studio.",00404320 "Velmoric Installation",00000031)>1 scan(no)', None, True),
    "box_that_failed": (replaced("MessageBoxA() retval=00000001", "MessageBoxA() retval=ffffffff"),
                        {}, "scan(yes) warn>-1 scan(no)", None, True),
    "common_controls_5": (replaced("\\\\winsxs\\\\x86_microsoft.windows.common-controls_"
                                   "6595b64144ccf1df_6.0.2600.2982_none_deadbeef", "\\\\system32"),
                          {}, "scan(yes) warn>1 scan(no)", None, False),
    "other_thread_counted": (other_scan, {},
                             "scan(yes) warn>1 scan(no) scan(yes) (calls from 2 threads)", None,
                             True),
    "other_thread_apart": (other_scan, {"apart": True}, "scan(yes) warn>1 scan(no)",
                           ["scan(yes)"], True),
    "other_thread_of_another_program": (other_scan, {"program": "devstudio-gate.exe"},
                                        "scan(yes) warn>1 scan(no)", None, True),
}


def parse_case(name):
    change, options, calls, others, comctl = PARSE_CASES[name]
    lines = EXCERPT.read_text(encoding="latin-1").splitlines()
    if change:
        lines = change(lines)
    log = ended(fed(lines, program=options.get("program")))
    log.apart_from_gate = options.get("apart", False)
    problems = []
    if log.summary() != calls:
        problems.append(f"calls {log.summary()!r}, want {calls!r}")
    if others is not None and log.tokens(of_others=True) != others:
        problems.append(f"other threads' calls {log.tokens(of_others=True)}, want {others}")
    if (not common_controls(log)) != comctl:
        problems.append(f"Common Controls 6 {'not ' if comctl else ''}seen as loaded: "
                        f"{common_controls(log) or log.loaded}")
    if not log.loaded or not log.loaded[0].endswith("\\devstudio-gate.exe"):
        problems.append(f"the first DLL loaded is not the gate: {log.loaded[:1]}")
    return problems


def hold_case(context):
    """The gate held between its scans: the reader stops after the first
    scan's call, with its return line left in the pipe, until let go."""
    lines = EXCERPT.read_text(encoding="latin-1").splitlines()
    log = fed(lines, hold_after_first_scan=True)
    log.wait_held(10)
    problems = []
    waiting = log.next_after_hold or ""
    if not waiting.startswith(f"{GATE_THREAD}:Ret  user32.EnumWindows() retval=00000000"):
        problems.append(f"held with {waiting!r} next, not the first scan's return")
    if log.summary() != "scan":
        problems.append(f"while held the calls read are {log.summary()!r}, want 'scan'")
    log.release.set()
    if ended(log).summary() != "scan(yes) warn>1 scan(no)":
        problems.append(f"once let go, calls {log.summary()!r}")
    return problems


def inserted(after, new):
    """The excerpt with the line new put in after the one line holding after."""
    def change(lines):
        hits = [i for i, line in enumerate(lines) if after in line]
        if len(hits) != 1:
            raise Failure(f"the excerpt holds {after!r} on {len(hits)} lines, not one")
        return lines[:hits[0] + 1] + [new] + lines[hits[0] + 1:]
    return change


def dropped(what):
    def change(lines):
        return [line for line in lines if what not in line]
    return change


STARTER = "0128"  # the installer's thread that starts the gate, in ONINIT_EXCERPT
# Columns: the change to ONINIT_EXCERPT (None: as recorded); the row of
# FOREGROUND it is judged by (hands on the foreground before the gate, takes
# the front back after it); words of the problem foreground_problems must
# find (None: none at all).
FOREGROUND_CASES = {
    "oninit_as_recorded": (None, (True, False), None),
    "oninit_handed_zero": (replaced("AllowSetForegroundWindow(ffffffff)",
                                    "AllowSetForegroundWindow(00000000)"),
                           (True, False), "with ['00000000'] before it started the gate"),
    "oninit_not_handed": (dropped("AllowSetForegroundWindow"), (True, False),
                          "with [] before it started the gate"),
    "oninit_file_between": (inserted(
        "Ret  user32.AllowSetForegroundWindow",
        f'{STARTER}:Call KERNEL32.CreateFileW(00417100 L"C:\\\\users\\\\root\\\\Temp\\\\nsl12cd.tmp'
        f'\\\\System.dll",40000000,00000001,00000000,00000001,00000000,00000000) ret=00407e15'),
        (True, False), "and ['CreateFileW'] between the last and the gate's start"),
    "oninit_handed_after_gate": (inserted(
        "Ret  user32.MessageBoxA",
        f"{STARTER}:Call user32.AllowSetForegroundWindow(ffffffff) ret=647435fd"),
        (True, False), "AllowSetForegroundWindow called elsewhere: ['ffffffff']"),
    "handed_where_wizard_in_front": (None, (False, False), "want no call"),
    "front_not_taken": (None, (True, True), "want a call"),
    "front_taken": (inserted("Ret  user32.MessageBoxA",
                             f"{STARTER}:Call user32.SetForegroundWindow(00010074) ret=00407a9d"),
                    (True, True), None),
    "front_taken_unasked": (inserted("Ret  user32.MessageBoxA",
                                     f"{STARTER}:Call user32.SetForegroundWindow(00010074) "
                                     f"ret=00407a9d"), (True, False), "want none"),
}


def foreground_case(name):
    change, (hands_on, takes_front), said = FOREGROUND_CASES[name]
    lines = ONINIT_EXCERPT.read_text(encoding="latin-1").splitlines()
    found = foreground_problems(change(lines) if change else lines, hands_on, takes_front)
    if said is None:
        return [f"foreground_problems found {found}, want none"] if found else []
    if not any(said in problem for problem in found):
        return [f"foreground_problems found {found}, want a problem with {said!r}"]
    return []


# An install's full exit status, judged as run_case judges it. Columns: the
# way (of WAYS) and the scenario (of SCENARIOS); the status it ended with;
# the status due, or None where that is the one.
STATUS_CASES = {
    "nsis_check_missing_stopped": ("nsis_ui", "check_missing", 2, 1603),
    "nsis_check_missing": ("nsis_ui", "check_missing", 1603, None),
    "nsis_oninit_check_broken_stopped": ("nsis_oninit_silent", "check_broken", 2, 1603),
    "nsis_cancel_failed": ("nsis_ui", "cancel", 1603, 2),
    "msi_open_failed": ("msi_qn", "open", 1603, 1602),
    "msi_open": ("msi_qn", "open", 1602, None),
    "msi_check_missing_failed": ("msi_ui", "check_missing", 1603, 1627),
    "inno_installed_stopped": ("inno_ui", "not_open", 7, 0),
    "inno_cancel_installed": ("inno_ui", "cancel", 0, 7),
    "inno_check_missing_stopped": ("inno_ui", "check_missing", 7, 1),
}


def status_case(name):
    way, scenario, status, due = STATUS_CASES[name]
    found = status_problems(WAYS[way]["installer"], SCENARIOS[scenario], status)
    want = [] if due is None else [f"exit status {status}, not {due}"]
    if found != want:
        return [f"{way} in {scenario}, ended with {status}: status_problems found {found}, "
                f"want {want}"]
    return []


def registered(build_dir):
    """The build's tests as ctest has them: {name: (command, {property: value})}."""
    listing = run.run(["ctest", "--test-dir", build_dir, "--show-only=json-v1"], timeout=120)
    return {test["name"]: (test.get("command", []),
                           {p["name"]: p["value"] for p in test.get("properties", [])})
            for test in json.loads(listing.stdout)["tests"]}


def section(text, title):
    return text.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]


def documented_labels():
    """{label: where the docs tell people to run with it}: each label of
    CONTRIBUTING.md's Labels table, each -L or -LE there and in
    docs/testing.md, and each suite of docs/testing.md's table of suites,
    whose name is its label."""
    contributing = (run.SOURCE_DIR / "CONTRIBUTING.md").read_text()
    testing = (run.SOURCE_DIR / "docs" / "testing.md").read_text()
    labels = {}
    for line in section(contributing, "Labels").splitlines():
        if line.startswith("| `"):
            for label in re.findall(r"`([a-z][a-z0-9]*)`", line):
                labels.setdefault(label, "CONTRIBUTING.md's Labels table")
    for doc, text in (("CONTRIBUTING.md", contributing), ("docs/testing.md", testing)):
        for option, label in re.findall(r"(-LE?) ([a-z][a-z0-9]*)\b", text):
            labels.setdefault(label, f"{doc}'s {option} {label}")
    for suite in suites_documented(testing):
        labels.setdefault(suite, "docs/testing.md's table of suites")
    return labels


def suites_documented(testing):
    return re.findall(r"^\| `([a-z0-9]+)` \|", section(testing, "The suites of the harness"),
                      re.M)


# The host presets' label: none of this build's tests carries it.
HOST_LABELS = {"host"}


def labels_case(context):
    """Every label the docs name selects tests of this build (those of a
    Wine that GATE_WINES leaves out aside), and every test carries the labels
    its name and command line say: its suite's, wine and wineW under Wine W,
    win64 in the 64-bit prefix, no wine without Wine."""
    tests = registered(context.build_dir)
    wines = context.cached("GATE_WINES").split(";")
    carried = {label for _, properties in tests.values() for label in properties.get("LABELS", [])}
    problems = []
    for label, where in documented_labels().items():
        if label in HOST_LABELS or re.fullmatch(r"wine\d+", label) and label[4:] not in wines:
            continue
        if label not in carried:
            problems.append(f"no test carries the label {label!r}, which {where} names: "
                            f"ctest -L {label} finds none of its tests; the labels are "
                            f"{sorted(carried)}")
    suites = set(suites_documented((run.SOURCE_DIR / "docs" / "testing.md").read_text()))
    wrong = []
    for name, (command, properties) in tests.items():
        labels = set(properties.get("LABELS", []))
        want = {name.split(".")[0]} & suites
        if "--wine" in command:
            want |= {"wine", f"wine{command[command.index('--wine') + 1]}"}
        if "--arch" in command and command[command.index("--arch") + 1] == "win64":
            want.add("win64")
        unwanted = {"wine", "win64"} - want if "--wine" not in command else set()
        if not want <= labels or labels & unwanted:
            wrong.append(f"{name} {sorted(labels)}, want {sorted(want)}")
    if wrong:
        problems.append(f"{len(wrong)} tests with the wrong labels: {wrong[:6]}")
    return problems


def fixtures_case(context):
    """Each Wine test's fixture is its prefix's template: made by the case
    that makes it (FIXTURES_SETUP), looked at after all the others by the
    one that checks it (FIXTURES_CLEANUP, which ctest runs after every test
    that requires it), required by every other; a test with no Wine has
    none."""
    from harness.__main__ import load_suite
    suites, by_fixture, problems = {}, {}, []
    for name, (command, properties) in registered(context.build_dir).items():
        fixtures = {key: value for key, value in properties.items() if key.startswith("FIXTURES_")}
        if "--wine" not in command:
            if fixtures:
                problems.append(f"{name}, a test with no Wine, has the fixtures {fixtures}")
            continue
        suite, case = command[command.index("harness") + 1:][:2]
        row = suites.setdefault(suite, load_suite(suite))[case]
        wine = command[command.index("--wine") + 1]
        fixture = f"wine_prefix_{wine}_{command[command.index('--arch') + 1]}"
        kind = ("FIXTURES_SETUP" if row.makes_prefix else "FIXTURES_CLEANUP" if row.checks_prefix
                else "FIXTURES_REQUIRED")
        if fixtures != {kind: [fixture]}:
            problems.append(f"{name} has the fixtures {fixtures}, want {{{kind!r}: [{fixture!r}]}}")
        by_fixture.setdefault(fixture, []).append(kind)
    for fixture, kinds in sorted(by_fixture.items()):
        if kinds.count("FIXTURES_SETUP") != 1 or "FIXTURES_CLEANUP" not in kinds:
            problems.append(f"{fixture}: {kinds.count('FIXTURES_SETUP')} tests make it and "
                            f"{kinds.count('FIXTURES_CLEANUP')} look at it after the others, "
                            f"want one and at least one")
    return problems


# A stand-in for wine that fails to start the program for the first FAILS
# runs, saying SAYS, and then starts it: it says ready and ends at quit.
FAKE_WINE = """#!/bin/sh
count=$(cat "$0.runs" 2>/dev/null || echo 0)
echo $((count + 1)) > "$0.runs"
if [ "$count" -lt {fails} ]; then
    echo "{says}" >&2
    exit 1
fi
echo "ready bits=32 wow64=0 screen=800x600 acp=1252"
while read -r line; do [ "$line" = quit ] && exit 0; done
"""

WINE_FAILED = "0024:err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018"
OTHER_FAILURE = "wine: could not load kernel32.dll, status c0000135"
# Columns: how many starts fail, and what wine says then; how often it must
# be run; whether the helper must come up; the words of the failure, if not.
START_CASES = {
    "start_failed_once": (1, WINE_FAILED, 2, True, None),
    "start_failed_twice": (2, WINE_FAILED, 2, False, "Wine failed to start it twice"),
    "start_failed_otherwise": (1, OTHER_FAILURE, 1, False, "helper ended"),
}


def fake_wine(folder, fails, says):
    """PATH with a stand-in for wine first (FAKE_WINE), in folder."""
    wine = folder / "wine"
    wine.write_text(FAKE_WINE.format(fails=fails, says=says))
    wine.chmod(0o755)
    return f"{folder}:{os.environ['PATH']}"


def start_case(context, name):
    fails, says, runs_wanted, comes_up, said = START_CASES[name]
    env = dict(os.environ, PATH=fake_wine(context.work, fails, says))
    run.WINE_START_FAILURES.clear()
    kept = []
    try:
        Helper("helper.exe", env, "helper", keep=kept)
        told = "came up"
    except Failure as failure:
        told = str(failure)
    finally:
        for helper in kept:
            helper.quit()
    problems = []
    if (told == "came up") != comes_up:
        problems.append(f"the helper {told}, after {fails} failed starts")
    runs = int((context.work / "wine.runs").read_text())
    if runs != runs_wanted:
        problems.append(f"wine was run {runs} times, want {runs_wanted}: a helper is started "
                        f"once more only, and only after Wine said that it failed to start it")
    noted = len(run.WINE_START_FAILURES)
    if noted != (fails if says == WINE_FAILED else 0):
        problems.append(f"the case's report notes {run.WINE_START_FAILURES}")
    if not comes_up and said not in told:
        problems.append(f"the failure says {told!r}, not {said!r}")
    return problems


# A whole case as ctest runs one: run_case, its report and its exit status,
# in a process of its own; the case's one helper is open_windows, which
# Wine fails to start twice.
WHOLE_CASE = """
import os
import sys
from harness.helpers import OpenWindows
from harness.run import Case, run_case

def test(context):
    kept = []
    try:
        OpenWindows("open_windows.exe", dict(os.environ), keep=kept)
    finally:
        for helper in kept:
            helper.quit()
    return []

sys.exit(run_case("harness", Case("wine_fails", test, seconds=30), sys.argv[1], None))
"""


def whole_case(context):
    # The harness found as ctest finds it, wherever the case is run from.
    env = dict(os.environ, PATH=fake_wine(context.work, 2, WINE_FAILED),
               PYTHONPATH=str(run.SOURCE_DIR / "tests"))
    script = context.work / "whole_case.py"
    script.write_text(WHOLE_CASE)
    result = run.run([sys.executable, script, context.work / "build"], env=env, cwd=context.work,
                     check=False)
    output = result.stdout + result.stderr
    lines = result.stdout.splitlines()
    problems = []
    said = [line for line in lines if line.startswith("FAIL ")
            and "Wine failed to start it twice" in line]
    if result.returncode == 0 or not said:
        problems.append(f"the case ended with {result.returncode}, without a FAIL line that "
                        f"says Wine failed to start its helper twice: {output[-800:]!r}")
    if any(line.startswith("ok ") for line in lines):
        problems.append(f"the case reported ok: {output[-800:]!r}")
    return problems


# What an installer leaves, in a prefix's drive_c: the product's folder, and
# a temporary folder of the installer's.
PRODUCT = "users/tester/AppData/Local/Velmoric"
TEMP = "users/tester/AppData/Local/Temp"
# The files of the fixture's build: the gate, the check DLL, and the file in
# the check's place of the installers whose check cannot run.
FIXTURE_FILES = {"gate": b"MZ the gate", "check": b"MZ the check DLL",
                 "broken": b"not a DLL", "payload": b"Velmoric", "other": b"MZ another DLL"}


class Unregistered(Prefix):
    """A prefix whose registry names the product nowhere: there is no Wine
    here to ask."""

    def registry_mentions(self, session):
        return 0


# A prefix after a stop, laid out here. Columns: its files in drive_c (a
# path ending in / an empty folder), each holding one of FIXTURE_FILES;
# whether nothing_installed finds the product left installed; the files
# that left_behind must list.
LEFT_CASES = {
    "nothing_left": ({}, False, []),
    "empty_product_folder": ({f"{PRODUCT}/": None}, True, []),
    "payload_left": ({f"{PRODUCT}/velmoric.txt": "payload"}, True, []),
    "check_in_temp": ({f"{TEMP}/nsq1A2.tmp/devstudio-check.dll": "check"}, False,
                      [f"{TEMP}/nsq1A2.tmp/devstudio-check.dll"]),
    "gate_in_temp_renamed": ({f"{TEMP}/msi3F2A.tmp": "gate"}, False, [f"{TEMP}/msi3F2A.tmp"]),
    "broken_check_in_temp": ({f"{TEMP}/is-7KQ2.tmp/devstudio-check.dll": "broken"}, False,
                             [f"{TEMP}/is-7KQ2.tmp/devstudio-check.dll"]),
    "check_in_product_folder": ({f"{PRODUCT}/devstudio-check.dll": "check"}, True, []),
    "other_dll_in_temp": ({f"{TEMP}/nsq1A2.tmp/System.dll": "other"}, False, []),
}


def left_case(context, name):
    layout, installed, behind = LEFT_CASES[name]
    build = context.work / "build"
    (build / "faults").mkdir(parents=True)
    for role, file in (("gate", "devstudio-gate.exe"), ("check", "devstudio-check.dll"),
                       ("broken", "faults/devstudio-check.dll")):
        (build / file).write_bytes(FIXTURE_FILES[role])
    (build / "harness-files.txt").write_text(
        f"msi_check_broken={build / 'faults' / 'velmoric-check-broken.msi'}\n")
    drive_c = context.work / "prefix" / "drive_c"
    for path, role in layout.items():
        (drive_c / path).parent.mkdir(parents=True, exist_ok=True)
        if role is None:
            (drive_c / path).mkdir()
        else:
            (drive_c / path).write_bytes(FIXTURE_FILES[role])
    files = Unregistered(context.work / "prefix", build / "devstudio-gate.exe")
    problems = []
    found = nothing_installed(None, files, 0)
    if bool(found) != installed:
        problems.append(f"nothing_installed found {found or 'nothing'}, but the product "
                        f"{'is' if installed else 'is not'} left installed")
    listed = sorted(str(path.relative_to(drive_c)) for path in files.left_behind())
    if listed != sorted(behind):
        problems.append(f"left_behind lists {listed}, want {sorted(behind)}")
    return problems


# A Wine case stopped half-way, once its Xvfb, its wineserver and a Wine
# program are up, as a user stops a run (Ctrl-C: SIGINT to the process
# group), as CI or a tool does (SIGTERM, to the group or the process alone),
# as the harness is killed, and as ctest is stopped or killed, or ends a
# test whose time ran out (SIGKILL to it and its children). Columns: what is
# started (harness: python -m harness on the case; starter: a shell that
# runs that and waits, as ctest does; ctest: ctest on a test of that
# command line); whom the signal goes to (group: its process group; alone:
# that process alone); the signal. Within STOP_SECONDS every process of the
# run must have ended, and the case's work folder, with its view's changes,
# be kept. The case is e2e's titles, run in a build folder of links to this
# one's (its own work folder, not the suite's run's).
STOP_CASES = {
    "stopped_by_ctrl_c": ("harness", "group", signal.SIGINT),
    "stopped_by_sigterm": ("harness", "alone", signal.SIGTERM),
    "group_stopped_by_sigterm": ("harness", "group", signal.SIGTERM),
    "killed": ("harness", "alone", signal.SIGKILL),
    "starter_killed": ("starter", "alone", signal.SIGKILL),
    "ctest_stopped_by_ctrl_c": ("ctest", "group", signal.SIGINT),
    "ctest_stopped_by_sigterm": ("ctest", "alone", signal.SIGTERM),
    "ctest_killed": ("ctest", "group", signal.SIGKILL),
}
STOPPED_CASE = ("e2e", "titles")
STOP_SECONDS = 5
# A run is half-way once a process of each kind is up, by its program's
# file name: Xvfb, the wineserver (wineserver64 in Debian's Wine), and a
# program of Wine's, whose loader's name begins with "wine"
# (wine-preloader.static).
RUN_KINDS = {"Xvfb": lambda name: name == "Xvfb",
             "wineserver": lambda name: name.startswith("wineserver"),
             "a Wine program": lambda name: name.startswith("wine")
             and not name.startswith("wineserver")}


def processes():
    """{pid: (parent's pid, program's file name, start time)} of every live
    process this one sees (its own namespace's, and those it contains)."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
            fields = stat.rpartition(")")[2].split()
            if fields[0] == "Z":
                continue  # ended, not yet waited for
            try:
                program = os.path.basename(os.readlink(f"/proc/{entry}/exe"))
            except OSError:
                program = ""
            found[int(entry)] = (int(fields[1]), program, fields[19])
        except (OSError, IndexError, ValueError):
            pass  # ended while we looked
    return found


def run_of(top):
    """The processes of the run started as top: it and all it started."""
    seen = processes()
    mine = {top} if top in seen else set()
    grew = True
    while grew:
        more = {pid for pid, (parent, _, _) in seen.items() if parent in mine} - mine
        mine |= more
        grew = bool(more)
    return {pid: seen[pid] for pid in mine}


def links_to_build(build_dir, folder):
    """A build folder of links to build_dir's files, but for its work."""
    folder.mkdir()
    for entry in build_dir.iterdir():
        if entry.name not in ("work", "Testing"):
            (folder / entry.name).symlink_to(entry)
    return folder


def stop_case(context, name):
    started, whom, signum = STOP_CASES[name]
    suite, case = STOPPED_CASE
    build = links_to_build(context.build_dir, context.work / "build")
    harness = [sys.executable, "-m", "harness", suite, case, str(build), "--arch", context.arch,
               "--wine", context.wine]
    if started == "ctest":
        folder = context.work / "ctest"
        folder.mkdir()
        quoted = " ".join(f"[=[{word}]=]" for word in harness)
        environment = ";".join(f"{key}={os.environ[key]}" for key in ("PYTHONPATH", ROOT_VARIABLE)
                               if key in os.environ)
        (folder / "CTestTestfile.cmake").write_text(
            f"add_test([=[{suite}.{case}]=] {quoted})\n"
            f"set_tests_properties([=[{suite}.{case}]=] PROPERTIES ENVIRONMENT "
            f"[=[{environment};PYTHONDONTWRITEBYTECODE=1]=])\n")
        command = ["ctest", "--test-dir", folder]
    elif started == "starter":
        command = ["sh", "-c", '"$@" & wait', "starter", *harness]
    else:
        command = harness
    top = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        def half_way():
            programs = [program for _, program, _ in run_of(top.pid).values()]
            return all(any(kind(p) for p in programs) for kind in RUN_KINDS.values())
        if not wait_until(half_way, 60, step=0.1):
            return [f"the run never had {list(RUN_KINDS)} up at once; it had "
                    f"{sorted(p for _, p, _ in run_of(top.pid).values())}, "
                    f"ended: {top.poll()}"]
        run_ = run_of(top.pid)
        if whom == "group":
            os.killpg(top.pid, signum)
        else:
            top.send_signal(signum)
        print(f"{signal.Signals(signum).name} to {started} ({whom}) with "
              f"{sorted(p for _, p, _ in run_.values())} up")

        def left():
            now = processes()
            return {pid: info for pid, info in run_.items() if now.get(pid) == info}
        wait_until(lambda: not left(), STOP_SECONDS, step=0.1)
        problems = []
        if left():
            problems.append(f"{STOP_SECONDS} s after {signal.Signals(signum).name} to {started} "
                            f"({whom}), still running: {sorted(p for _, p, _ in left().values())}")
        changes = (build / "work" / run.test_name(suite, case, context.arch, context.wine)
                   / "prefix" / "changes")
        if not changes.is_dir():
            problems.append(f"the stopped case's work folder was not kept with its view's "
                            f"changes: no {changes}")
        return problems
    finally:
        if top.poll() is None:
            os.killpg(top.pid, signal.SIGKILL)
        top.wait()


# A passing case leaves nothing in its work folder, its view unmounted: a
# quick case of the wine suite, in a view of its own, run as ctest runs it
# in a build folder of links to this one's.
LEFT_NOTHING_CASE = ("wine", "version")


def left_nothing_case(context):
    suite, case = LEFT_NOTHING_CASE
    build = links_to_build(context.build_dir, context.work / "build")
    result = run.run([sys.executable, "-m", "harness", suite, case, build, "--arch",
                      context.arch, "--wine", context.wine],
                     env=dict(os.environ, PYTHONPATH=str(run.SOURCE_DIR / "tests")),
                     check=False, timeout=120)
    name = run.test_name(suite, case, context.arch, context.wine)
    problems = []
    if result.returncode != 0 or f"ok {name}" not in result.stdout.splitlines():
        problems.append(f"{name} ended with {result.returncode}, not passed: "
                        f"{(result.stdout + result.stderr)[-800:]!r}")
    work = build / "work"
    left = sorted(str(path.relative_to(work)) for path in work.rglob("*"))
    if left:
        problems.append(f"{name} passed and left in {work}: {left[:8]}")
    return problems


# A case under Wine 10 with its chroot in /tmp (GATE_WINE10_ROOT=/tmp/...),
# run as ctest runs one, as the first process of namespaces of its own: its
# own /tmp must show the chroot where it is. makes_prefix: it runs in no
# view of a template, so it needs none made.
CHROOT_CASE = """
import sys
from harness import wine
from harness.run import Case, run, run_case

def test(context):
    said = run(["wine", "--version"], cwd=context.build_dir, timeout=60).stdout.strip()
    print(f"wine --version: {said}")
    if not said.startswith(wine.current().version):
        return [f"wine --version says {said!r}, not {wine.current().version}"]
    return []

sys.exit(run_case("harness", Case("chroot_in_tmp", test, seconds=60, arches=("win32",),
                                  makes_prefix=True), sys.argv[1], "win32", "10"))
"""
# Columns: how the chroot is put in /tmp: bound (mounted on a folder
# there, in the case's mount namespace alone) or linked (a link there to
# it).
CHROOT_IN_TMP_CASES = {"chroot_bound_in_tmp": "bound", "chroot_linked_in_tmp": "linked"}


def chroot_in_tmp_case(context, name):
    how = CHROOT_IN_TMP_CASES[name]
    if "10" not in context.cached("GATE_WINES").split(";"):
        print("GATE_WINES leaves Wine 10 out: no chroot to put in /tmp")
        return []
    real = chroot.root()
    build = context.work / "build"
    build.mkdir()
    script = context.work / "chroot_case.py"
    script.write_text(CHROOT_CASE)
    with tempfile.TemporaryDirectory(prefix="gate-chroot-", dir="/tmp") as outer:
        place = Path(outer) / "wine10"
        if how == "linked":
            place.symlink_to(real)
        else:
            place.mkdir()
        bind = 'if [ -n "$1" ]; then mount --bind "$1" "$2" || exit 99; fi; shift 2; exec "$@"'
        result = run.run(["unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--mount",
                          "--propagation", "private", "sh", "-c", bind, "sh",
                          real if how == "bound" else "", place, sys.executable, script, build],
                         env=dict(os.environ, PYTHONPATH=str(run.SOURCE_DIR / "tests"),
                                  **{ROOT_VARIABLE: str(place), namespace.INSIDE: "1"}),
                         cwd=context.work, check=False, timeout=120)
    name = run.test_name("harness", "chroot_in_tmp", "win32", "10")
    if result.returncode != 0 or f"ok {name}" not in result.stdout.splitlines():
        return [f"with {ROOT_VARIABLE}={place} ({how}), the case ended with "
                f"{result.returncode}: {(result.stdout + result.stderr)[-800:]!r}"]
    return []


# A case's own /tmp, made as run_case makes it, in a mount namespace of its
# own: the folders it keeps (a checkout cloned into /tmp, say) are there at
# their own paths and written through to this machine; the rest of this
# machine's /tmp is not.
OWN_TMP_CHECK = r"""
import os, sys
from pathlib import Path
from harness import namespace
staging, kept, hidden = map(Path, sys.argv[1:])
namespace.own_tmp(staging, [kept, kept / "build", "/usr"])
problems = []
if not (kept / "build" / "made").is_file():
    problems.append(f"{kept}/build/made is not there")
(kept / "written").write_text("in the case")
if hidden.exists():
    problems.append(f"{hidden}, of this machine's /tmp, is seen")
if os.listdir("/tmp") != [kept.relative_to("/tmp").parts[0]]:
    problems.append(f"/tmp holds {sorted(os.listdir('/tmp'))}")
print("\n".join(problems))
"""


def own_tmp_case(context):
    """own_tmp keeps a folder of /tmp that the case needs, and hides the rest."""
    import tempfile
    with tempfile.TemporaryDirectory(prefix="gate-own-tmp-", dir="/tmp") as outer:
        kept, hidden = Path(outer) / "clone", Path(outer + "-not-kept")
        (kept / "build").mkdir(parents=True)
        (kept / "build" / "made").write_text("before the case")
        hidden.mkdir()
        try:
            result = run.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                              "-c", OWN_TMP_CHECK, context.work / "staging", kept, hidden],
                             env=dict(os.environ, PYTHONPATH=str(run.SOURCE_DIR / "tests")),
                             timeout=30)
        finally:
            hidden.rmdir()
        problems = result.stdout.strip().splitlines()
        if not (kept / "written").is_file():
            problems.append("what the case wrote in the kept folder did not reach this machine")
        return problems


# The ctest runs that the harness's cases refuse, at once and with the
# command that runs them wide (run.one_at_a_time): a bare run of the preset
# one test at a time. Columns: ctest's arguments; its CTEST_PARALLEL_LEVEL
# (None: not set); whether it is refused.
WIDTH_CASES = {
    "bare": ("--preset windows-x86", None, True),
    "bare_preset_equals": ("--preset=windows-x86", None, True),
    "j1": ("--preset windows-x86 -j1", None, True),
    "j_space_1": ("--preset windows-x86 -j 1", "8", True),
    "parallel_level_1": ("--preset windows-x86", "1", True),
    "j_not_a_number": ("--preset windows-x86 -j many", None, True),
    "j8": ("--preset windows-x86 -j8", None, False),
    "j_space_8": ("--preset windows-x86 -j 8 --test-load 2", None, False),
    "parallel_8": ("--preset windows-x86 --parallel 8", None, False),
    "parallel_level_8": ("--preset windows-x86", "8", False),
    "one_case": ("--preset windows-x86 -R ^e2e.closed_then_ok$", None, False),
    "one_label": ("--preset windows-x86 -L wine10", None, False),
    "other_preset": ("--preset host", None, False),
    "test_dir": ("--test-dir work/ctest", None, False),
}


def width_case(name):
    args, level, refused = WIDTH_CASES[name]
    env = {} if level is None else {"CTEST_PARALLEL_LEVEL": level}
    said = run.one_at_a_time(["ctest", *args.split()], env, 2, 15)
    want = "ctest --preset windows-x86 -j 8 --test-load 30" if refused else None
    if said != want:
        return [f"ctest {args} (CTEST_PARALLEL_LEVEL={level}): {said!r}, want {want!r}"]
    return []


def width_capped_case(context):
    # Four per core, but no more than two dozen however many cores.
    problems = []
    for cores, width in ((2, 8), (6, 24), (15, 24), (64, 24)):
        said = run.one_at_a_time(["ctest", "--preset", "windows-x86"], {}, cores, cores)
        want = f"ctest --preset windows-x86 -j {width} --test-load {2 * cores}"
        if said != want:
            problems.append(f"on {cores} cores: {said!r}, want {want!r}")
    return problems


# scripts/test.sh's width, run in a scratch copy with stand-ins on PATH: one
# script, under each name test.sh calls, that writes down how it was called
# and says what nproc would. Columns: the run's cores (nproc); the machine's
# CPUs (nproc --all); CTEST_PARALLEL_LEVEL and CTEST_TEST_LOAD (None: unset);
# the -j and --test-load test.sh must hand ctest (None: it must refuse the
# variables, with status 2, before it configures the Windows build).
TEST_SH_WIDTH_CASES = {
    "1_core": (1, 1, None, None, "4", "2"),
    "2_cores": (2, 16, None, None, "8", "32"),
    "5_cores": (5, 15, None, None, "20", "30"),
    "6_cores": (6, 6, None, None, "24", "12"),
    "15_cores": (15, 15, None, None, "24", "30"),
    "64_cores": (64, 64, None, None, "24", "128"),
    "parallel_level": (2, 15, "30", None, "30", "30"),
    "test_load": (64, 64, None, "15", "24", "15"),
    "parallel_level_not_a_number": (2, 15, "8x", None, None, None),
    "test_load_not_a_number": (2, 15, None, "1.5", None, None),
}
STAND_IN = """#!/bin/sh
# A stand-in for the program it is named as, for a run of test.sh.
name=$(basename "$0")
echo "$name $*" >>"$RECORD"
case "$name $*" in
    "nproc --all") echo "$FAKE_CPUS" ;;
    "nproc "*) echo "$FAKE_CORES" ;;
    "git "*) exit 1 ;;  # not a checkout: no look at git status
    "cmake --build --preset bench")  # test.sh runs the benchmark it built
        mkdir -p build/bench/bench && printf '#!/bin/sh\n' >build/bench/bench/host_scan_bench &&
            chmod +x build/bench/bench/host_scan_bench ;;
esac
"""
STAND_IN_NAMES = ["nproc", "cmake", "ctest", "valgrind", "clang-tidy-14", "cppcheck", "git"]
REFUSED_WIDTH = "CTEST_PARALLEL_LEVEL and CTEST_TEST_LOAD must be numbers"


def test_sh_width_case(context, name):
    cores, cpus, level, load, want_jobs, want_load = TEST_SH_WIDTH_CASES[name]
    copy, bin_dir, record = context.work / "copy", context.work / "bin", context.work / "record"
    (copy / "scripts").mkdir(parents=True)
    bin_dir.mkdir()
    test_sh = run.SOURCE_DIR / "scripts" / "test.sh"
    (copy / "scripts" / "test.sh").write_bytes(test_sh.read_bytes())
    # Its other scripts, which install packages and fuzz, do nothing here.
    for script in ("deps.sh", "fuzz.sh"):
        (copy / "scripts" / script).write_text("#!/bin/sh\n")
    for program in STAND_IN_NAMES:
        (bin_dir / program).write_text(STAND_IN)
        (bin_dir / program).chmod(0o755)
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "HOME": str(context.work), "RECORD": str(record),
           "FAKE_CORES": str(cores), "FAKE_CPUS": str(cpus),
           **{variable: value for variable, value in (("CTEST_PARALLEL_LEVEL", level),
                                                      ("CTEST_TEST_LOAD", load))
              if value is not None}}
    result = run.run(["bash", copy / "scripts" / "test.sh"], env=env, cwd=context.work,
                     check=False, timeout=30)
    calls = record.read_text().splitlines() if record.is_file() else []
    ctest = [call for call in calls if call.startswith("ctest ")]
    said = f"on {cores} cores of {cpus}, CTEST_PARALLEL_LEVEL={level}, CTEST_TEST_LOAD={load}"
    if want_jobs is None:
        problems = []
        if result.returncode != 2 or REFUSED_WIDTH not in result.stderr:
            problems.append(f"{said}: test.sh ended with {result.returncode}, want 2 and "
                            f"{REFUSED_WIDTH!r}; it said {result.stderr[-500:]!r}")
        built = [call for call in calls if "windows-x86" in call]
        if built:
            problems.append(f"{said}: test.sh went on to {built}")
        return problems
    want = f"ctest --preset windows-x86 -j {want_jobs} --test-load {want_load}"
    if result.returncode != 0 or ctest != [want]:
        return [f"{said}: test.sh ended with {result.returncode} and ran {ctest}, want [{want!r}]"
                + (f"; it said {(result.stdout + result.stderr)[-500:]!r}"
                   if result.returncode else "")]
    return []


# A real ctest of the preset windows-x86, in a scratch folder with the
# project's presets and a build folder of one harness case (no Wine): the
# harness refuses a bare run, so that it cannot pass without running
# anything, and runs the same case in a wide one. Columns: ctest's arguments
# after the preset; whether the case must be refused.
BARE_CTEST_CASES = {
    "bare_ctest_refused": ([], True),
    "bare_ctest_wide_runs": (["-j", "2"], False),
}
BARE_CTEST_CASE = "width_capped"
REFUSED_BARE = re.compile(r"^FAIL this ctest runs every test of the preset one at a time, "
                          r".*`ctest --preset windows-x86 -j \d+ --test-load \d+`", re.M)


def bare_ctest_case(context, name):
    args, refused = BARE_CTEST_CASES[name]
    build = context.work / "build" / "windows-x86"
    build.mkdir(parents=True)
    (context.work / "CMakePresets.json").write_bytes(
        (run.SOURCE_DIR / "CMakePresets.json").read_bytes())
    test = f"harness.{BARE_CTEST_CASE}"
    (build / "CTestTestfile.cmake").write_text(
        f'add_test({test} "{sys.executable}" -m harness harness {BARE_CTEST_CASE} "{build}")\n'
        f'set_tests_properties({test} PROPERTIES ENVIRONMENT '
        f'"PYTHONPATH={run.SOURCE_DIR / "tests"};PYTHONDONTWRITEBYTECODE=1")\n')
    env = {k: v for k, v in os.environ.items() if not k.startswith("CTEST_")}
    result = run.run(["ctest", "--preset", "windows-x86", *args], env=env, cwd=context.work,
                     check=False, timeout=30)
    said = (result.stdout + result.stderr).strip()
    command = " ".join(["ctest --preset windows-x86", *args])
    failed = re.search(rf"\d+ - {re.escape(test)} \(Failed\)", said)
    if refused and (result.returncode == 0 or not failed or not REFUSED_BARE.search(said)):
        return [f"{command} ended with {result.returncode}, want a failed {test} with "
                f"the harness's FAIL line for a bare run; it said {said[-800:]!r}"]
    if not refused and (result.returncode != 0 or "100% tests passed" not in said):
        return [f"{command} ended with {result.returncode}, want {test} run and passed; "
                f"it said {said[-800:]!r}"]
    return []


CASES = [
    Case("own_tmp_keeps_trees", own_tmp_case, seconds=30),
    *(Case(f"width_{name}", lambda context, name=name: width_case(name), seconds=30)
      for name in WIDTH_CASES),
    Case("width_capped", width_capped_case, seconds=30),
    *(Case(name, lambda context, name=name: bare_ctest_case(context, name), seconds=60)
      for name in BARE_CTEST_CASES),
    *(Case(f"test_sh_width_{name}", lambda context, name=name: test_sh_width_case(context, name),
           seconds=30) for name in TEST_SH_WIDTH_CASES),
    *(Case(f"relay_{name}", lambda context, name=name: parse_case(name), seconds=30)
      for name in PARSE_CASES),
    Case("relay_hold", hold_case, seconds=30),
    *(Case(f"foreground_{name}", lambda context, name=name: foreground_case(name), seconds=30)
      for name in FOREGROUND_CASES),
    *(Case(f"status_{name}", lambda context, name=name: status_case(name), seconds=30)
      for name in STATUS_CASES),
    *(Case(name, lambda context, name=name: start_case(context, name), seconds=30)
      for name in START_CASES),
    Case("start_failed_twice_whole_case", whole_case, seconds=60),
    *(Case(name, lambda context, name=name: chroot_in_tmp_case(context, name), seconds=120)
      for name in CHROOT_IN_TMP_CASES),
    Case("labels_as_documented", labels_case, seconds=120),
    Case("template_fixtures", fixtures_case, seconds=120),
    *(Case(f"left_{name}", lambda context, name=name: left_case(context, name), seconds=30)
      for name in LEFT_CASES),
    *(Case(name, lambda context, name=name: stop_case(context, name), seconds=120,
           arches=("win32",)) for name in STOP_CASES),
    Case("passing_case_leaves_nothing", left_nothing_case, seconds=120, arches=("win32",)),
]
