#!/usr/bin/env python3
"""Tests of the example installers under Wine, with the gate as their
client: the NSIS installers pressed through their wizard (the gate asking
in the Section or in .onInit) and run with /S, the MSI with msiexec /qn,
/qb and with full UI (no /q, as a double-click runs it; the example has no
dialogs of its own, and Wine shows none), the Inno Setup one pressed
through its wizard and run with /SILENT and /VERYSILENT; each with no
Developer Studio window, and with one that the user closes, leaves open or
cancels on, or, in the modes that show no UI, that is open (no box, a stop
at once); and the examples built with the check DLL missing or not a DLL,
which must stop all the same. What the user sees comes from answer_box; what the gate did,
from Wine's relay log of its scans and boxes; what the installer did, from
its exit status and from the files in the Wine prefix.

  run_installers.py --list                      names of the cases
  run_installers.py readme                      the README's excerpts are in the examples
  run_installers.py CASE BUILD_DIR [--arch A]  runs one case (WAY.SCENARIO;
                                                WAY.shown: how WAY starts the gate)

The prefix is the e2e tests' of the kind A names (win32, the default, or
win64). The ways and scenarios are in tests/wine/installs.py, shared with
the planting tests.
"""
import argparse
import re
import sys
import textwrap

sys.dont_write_bytecode = True  # nothing written into the source tree
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "wine"))
import installs  # noqa: E402
import winedesk  # noqa: E402

SOURCE_DIR = installs.SOURCE_DIR
CASES = [f"{way}.{scenario}" for way in installs.WAYS for scenario in installs.SCENARIOS
         if installs.pairs(way, scenario)]

# An installer whose own window title holds the phrase finds itself: with no
# Developer Studio window the gate asks, again after OK, and after Cancel the
# check stops the install. Its wizard, as velmoric.nsi's, under its own name.
OWN_TITLE = "Velmoric for Microsoft Developer Studio"
OWN_TITLE_WAY = dict(installer="nsis_own_title", args=[], wizard="first",
                     stopped=dict(installs.STOP_BOX, box=OWN_TITLE + " Setup",
                                  page=(OWN_TITLE + " Setup: Completed",
                                        installs.NSIS_STOPPED_STATUS),
                                  press="Cancel"))
OWN_TITLE_SCENARIO = dict(open=False, steps=["ok", "cancel"],
                          calls="scan(yes) warn>1 scan(yes) err>2", stops=True)
CASES.append("own_title")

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
# that shows no UI, must not start it at all.
PROBE_INSTALLERS = {
    "nsis": "tests/installers/show_state/nsis/velmoric-installer.exe",
    "nsis_oninit": "tests/installers/show_state/nsis/velmoric-oninit-installer.exe",
    "msi": "tests/installers/show_state/wix/velmoric.msi",
    "inno": "tests/installers/show_state/inno/velmoric-setup.exe",
}
SHOWN = {1: "SW_SHOWNORMAL", 5: "SW_SHOW", 10: "SW_SHOWDEFAULT"}
PROBE_LINE = re.compile(r"^flags=(?P<flags>[01]) show=(?P<show>\d+)$")
CASES += [f"{way}.shown" for way in installs.WAYS]


def shown(line):
    """Whether the probe's line tells of a start that shows the gate."""
    match = PROBE_LINE.match(line)
    return match is not None and (match["flags"] == "0" or int(match["show"]) in SHOWN)


def run_shown(session, way):
    """The show state the installer starts the probe with; problems."""
    kind = way["installer"]
    build_dir = session.build_dir
    installer = winedesk.windows_path(build_dir / PROBE_INSTALLERS[kind])
    if kind == "msi":
        command = ["msiexec", "/i", installer, *way["args"]]
    else:
        command = [installer, *way["args"]]
    files = installs.Prefix(session.prefix, build_dir / "devstudio-gate.exe")
    record = session.prefix / "drive_c" / "show_state.txt"
    record.unlink(missing_ok=True)
    files.remove_payloads()
    session.env["SHOW_STATE_FILE"] = winedesk.windows_path(record)
    user = session.user()
    started = installs.Installer(session, command)
    try:
        caption, last_button, ended = installs.WIZARDS.get(kind, (None, None, None))
        if way.get("wizard"):
            user.press("Install", caption)
            user.press(last_button, ended)
        status = started.wait()
    finally:
        if kind == "msi":
            installs.Installer(session, ["msiexec", "/x", installer, "/qn"]).wait()
        files.remove_payloads()
    states = record.read_text().splitlines() if record.is_file() else []
    record.unlink(missing_ok=True)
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


def run_case(build_dir, arch, way, scenario=None):
    prefix = winedesk.test_prefix(build_dir, arch)
    with winedesk.Session(prefix, build_dir, arch) as session:
        files = installs.Prefix(prefix, build_dir / "devstudio-gate.exe")
        if way == "own_title":
            return installs.run_case(session, files, OWN_TITLE_WAY, OWN_TITLE_SCENARIO)
        if scenario == "shown":
            return run_shown(session, installs.WAYS[way])
        return installs.run_case(session, files, installs.WAYS[way], installs.SCENARIOS[scenario])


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
    parser.add_argument("--arch", default="win32", choices=list(winedesk.ARCH_BITS))
    args = parser.parse_args(argv[1:])
    if args.list:
        print(";".join(["readme", *CASES]))
        return 0
    if args.case == "readme":
        return winedesk.report(args.case, check_readme())
    if args.case in CASES and args.build_dir:
        return winedesk.timed(args.case, args.arch, run_case, args.build_dir.resolve(),
                              args.arch, *args.case.split("."))
    parser.print_usage()
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
