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
starts the gate; own_title; readme (no Wine).
"""
import re
import textwrap

from harness import installs
from harness.helpers import Session
from harness.run import BOTH, SOURCE_DIR, Case, built_file
from harness.wine import windows_path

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
    files = installs.Prefix(session.prefix, build_dir / "devstudio-gate.exe")
    record = session.prefix / "drive_c" / "show_state.txt"
    record.unlink(missing_ok=True)
    files.remove_payloads()
    session.env["SHOW_STATE_FILE"] = windows_path(record)
    user = session.answer_box()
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


def install(way, scenario):
    """A case that runs one install, way meeting scenario."""
    def case(context):
        with Session.of(context) as session:
            files = installs.Prefix(session.prefix, context.exe)
            return installs.run_case(session, files, way, scenario)
    return case


def started_shown(way):
    """A case that runs way's probe installer (run_shown)."""
    def case(context):
        with Session.of(context) as session:
            return run_shown(session, way)
    return case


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


CASES = [
    *(Case(f"{way_name}.{name}", install(way, scenario), arches=BOTH)
      for way_name, way in installs.WAYS.items() for name, scenario in installs.SCENARIOS.items()
      if installs.pairs(way_name, name)),
    *(Case(f"{way_name}.shown", started_shown(way), arches=BOTH)
      for way_name, way in installs.WAYS.items()),
    Case("own_title", install(OWN_TITLE_WAY, OWN_TITLE_SCENARIO), arches=BOTH),
    Case("readme", lambda context: check_readme(), seconds=60),
]
