"""DLL planting under Wine: the gate, run from a folder that holds our test
DLL (planted.dll) under the names of DLLs that are loaded on demand, must
load none of them, in each scenario of its dialogue and when the example
MSI runs it from the user's %TEMP%. Each planted copy, once loaded, leaves
a marker beside itself. Before the gate, a helper of ours that shows the
same box without restricting the search (unrestricted_box.exe) runs from
the same folder and must leave a marker: without one the test could not
see a planting at all, and fails.

The cases are CASES, in each of the tests' two prefixes.
"""
import shutil
from pathlib import Path

from harness import dialogues, installs
from harness.helpers import Session, helper_exe
from harness.relay import LoggedRun
from harness.run import BOTH, Case, Failure
from harness.texts import PROJECT_TITLE
from harness.wine import current, test_prefix


# The names planted.dll is copied under, and where each comes from: what
# Wine's +loaddll shows the gate loading after its start (+loaddll), or a
# DLL that Windows loads on demand into programs that draw dialogs, the
# names found planted beside installers (Windows).
PLANTED = [
    ("uxtheme.dll", "+loaddll: themes, at the first scan and for each box"),
    ("winex11.drv", "+loaddll: Wine's display driver, by name at the first scan"),
    ("comctl32.dll", "+loaddll: the boxes' controls; the manifest's Common Controls 6 comes "
                     "from the side-by-side store, looked in before any folder"),
    ("dwmapi.dll", "Windows: the desktop window manager, for a window's frame"),
    ("textshaping.dll", "Windows 11: text layout for Common Controls 6"),
    ("dwrite.dll", "Windows: text drawing"),
    ("cryptbase.dll", "Windows: advapi32's cryptography, on demand"),
    ("cryptsp.dll", "Windows: advapi32's cryptography, on demand"),
    ("ntmarta.dll", "Windows: advapi32's access control, on demand"),
    ("oleacc.dll", "Windows: accessibility of controls"),
    ("propsys.dll", "Windows: the shell's property system"),
    ("profapi.dll", "Windows: user profile paths"),
    ("userenv.dll", "Windows: user profile paths"),
    ("apphelp.dll", "Windows: application compatibility"),
    ("kernel.appcore.dll", "Windows 10 and 11: app model queries"),
    ("wintypes.dll", "Windows 10 and 11: runtime types"),
    ("coremessaging.dll", "Windows 10 and 11: input"),
    ("textinputframework.dll", "Windows 10 and 11: text input"),
]
# Under Wine 10.0, uxtheme is loaded by user32 itself as it is set up, before
# the program's first line, by the search path every program starts with,
# its own folder first: a planted copy is loaded into any program, the gate
# too (wine.DIFFERENCES). Wine 8.0 loads it at the gate's first scan, after
# the gate has restricted the search.
# Not planted, as with them the test would show what Wine does, not the gate:
# - The DLLs loaded before the program's first line, as imports of the exe
#   or of Wine's own user32: kernelbase, kernel32, msvcrt, ucrtbase, zlib1,
#   sechost, advapi32, win32u, gdi32, version, user32, imm32. Whatever the
#   program does, it does after they are in; no program can keep them out.
# - The DLLs that Wine reaches through the delay imports of its own DLLs
#   (imm32's ole32, with its imports combase and rpcrt4; uxtheme's msimg32),
#   which the gate's process also loads once it has shown a box. Wine's
#   loader resolves a delay import along the process's first search path,
#   the program's folder first, whatever SetDefaultDllDirectories has set,
#   so planted there they are loaded even by the gate. On Windows the
#   directories a program sets are documented to hold for every later load
#   in its process, and ole32, combase and rpcrt4 are KnownDLLs, always
#   taken from the system folder.
PLANTED_NAMES = [name for name, _ in PLANTED]
# Wine takes a planted DLL before its builtin one only when told to; Windows
# does so for every DLL that is not a KnownDLL.
OVERRIDES = ",".join(PLANTED_NAMES) + "=n,b"
MARKER = ".loaded"  # what planted.dll adds to its own path for its marker

# Cases: a dialogue scenario (the gate started from the planted folder)
# that draws no box, the warning alone, the error alone, and both; or the
# example MSI with msiexec /qb, which writes the gate into the user's %TEMP%
# and runs it there, while Developer Studio's window is open until the
# error box (an installer way and scenario).
PLANTED_CASES = {
    "not_open": dict(dialogue="not_open"),  # uxtheme is loaded at the first scan
    "warning": dict(dialogue="warning_cancel"),
    "error": dict(dialogue="started_after_first_scan"),
    "both": dict(dialogue="ok_while_open_repeats_error"),
    "msi": dict(way="msi_qb", scenario="ok_while_open"),
}


def user_temp(prefix):
    """The prefix user's %TEMP%, where msiexec writes the gate: where the
    case's Wine puts it in the user's profile (wine.DIFFERENCES)."""
    where = current().differs("user_temp")
    found = sorted(Path(prefix, "drive_c", "users").glob(f"*/{where}"))
    if len(found) != 1:
        raise Failure(f"want one user's {where} folder in the prefix under Wine "
                      f"{current().name}, found {found}")
    return found[0]


def plant(build_dir, folder):
    dll = helper_exe(build_dir, "planted.dll").read_bytes()
    folder.mkdir(parents=True, exist_ok=True)
    for name in PLANTED_NAMES:
        (folder / name).write_bytes(dll)


def markers(folder):
    """{planted name: the program that loaded it} for each marker left."""
    return {path.name[:-len(MARKER)]: path.read_bytes().decode("latin-1")
            for path in sorted(folder.glob("*" + MARKER))}


def run_control(session, build_dir, folder):
    """The helper that does not restrict the search, run from folder with
    Developer Studio open: problems unless it loaded a planted DLL."""
    control = folder / "unrestricted_box.exe"
    shutil.copy(helper_exe(build_dir, "unrestricted_box.exe"), control)
    desktop = session.open_windows()
    user = session.answer_box()
    window = desktop.open("shown", PROJECT_TITLE)
    run = LoggedRun([str(control)], session.env, "unrestricted_box")
    # Its box is answered when it comes up; a planted display driver keeps
    # it from coming up at all, and the helper then ends by itself.
    user.cancel_until_ended(run.process, 60)
    run.wait(10)
    desktop.close(window)
    loaded = markers(folder)
    print(f"control, unrestricted_box: calls {run.log.summary()!r}, loaded {loaded}")
    problems = []
    tokens = run.log.tokens()
    if len(tokens) < 2 or tokens[0] != "scan(yes)":
        problems.append(f"control: the helper did not come to its box: {run.log.summary()!r}")
    if not loaded:
        problems.append(f"control: the helper that does not restrict the search loaded none of "
                        f"{PLANTED_NAMES} from {folder}: this test cannot see a planting")
    for name in loaded:
        (folder / (name + MARKER)).unlink()
    control.unlink()
    return problems


def run_dialogue(session, build_dir, folder, name):
    """The gate's dialogue as the e2e tests run it, from a copy in folder."""
    shutil.copy(build_dir / "devstudio-gate.exe", folder / "devstudio-gate.exe")
    session.gate_exe = folder / "devstudio-gate.exe"
    return dialogues.run_dialogue(session, dialogues.SCENARIOS[name])


def run_msi(session, build_dir, prefix, temp, case):
    files = installs.Prefix(prefix, build_dir / "devstudio-gate.exe")
    problems = installs.run_case(session, files, installs.WAYS[case["way"]],
                                 installs.SCENARIOS[case["scenario"]])
    # Where msiexec ran it from, or the markers would prove nothing.
    if files.folders != {temp}:
        problems.append(f"the gate ran from {sorted(map(str, files.folders))}, not {temp}")
    return problems


def planted(name, case):
    """A case that plants, runs the control and then the gate as case says."""
    return lambda context: run_case(context, name, case)


def run_case(context, name, case):
    build_dir = context.build_dir
    prefix = test_prefix(build_dir, context.arch)
    temp = user_temp(prefix)
    # Every case plants in the user's %TEMP%: a fresh folder of its own, as
    # an NSIS installer's $PLUGINSDIR is, or %TEMP% itself for the MSI.
    folder = temp if "way" in case else temp / f"planting-{name}.tmp"
    plant(build_dir, folder)
    with Session.of(context) as session:
        session.env["WINEDLLOVERRIDES"] += ";" + OVERRIDES
        problems = run_control(session, build_dir, folder)
        if problems:
            return problems
        try:
            if "dialogue" in case:
                problems = run_dialogue(session, build_dir, folder, case["dialogue"])
            else:
                problems = run_msi(session, build_dir, prefix, temp, case)
        except Failure as failure:
            problems = [str(failure)]
        # Looked at whatever became of the dialogue.
        loaded = markers(folder)
        print(f"the gate loaded from {folder.name}: {loaded}")
        # Less those the case's Wine loads itself before the program's first
        # line, which no program can keep out (wine.DIFFERENCES).
        before = current().differs("loaded_before_the_program")
        if set(loaded) - before:
            problems.append(f"planted DLLs loaded: {loaded}"
                            + (f", of which Wine {current().name} loads {sorted(before)} "
                               f"itself before the program starts" if before else ""))
        return problems


CASES = [Case(name, planted(name, case), arches=BOTH) for name, case in PLANTED_CASES.items()]
