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
starts the gate; own_title; readme, the docs' excerpts of the examples (no
Wine).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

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


# The README and docs/*.md quote the examples: each code block that follows
# a paragraph naming an example's source must be in that file, line for
# line, leaving out only the file's comment lines (the whole block may be
# indented less than there). A block of msibuild statements must be what
# the build's WiX step prints for the example; a block of makensis, wixl or
# add_custom_actions.py commands, an author's own build, must run as written
# (example_commands).
DOCS = ["README.md", *sorted(f"docs/{p.name}" for p in (SOURCE_DIR / "docs").glob("*.md"))]
EXAMPLE_FILE = re.compile(r"`(examples/[^`]+\.(?:nsi|wxs|iss))`")
COMMENT = {".nsi": (";", "#"), ".iss": (";", "//")}
COMMANDS = ("makensis ", "wixl ", "python3 add_custom_actions.py ")
WIX = SOURCE_DIR / "examples" / "wix"


def code_lines(name, lines):
    return [line for line in lines if not line.strip().startswith(COMMENT.get(Path(name).suffix, ()))]


def example_folder(work):
    """A folder as an example's build has it: the sources (the WiX one also
    as product.wxs), the WiX step's scripts and empty stand-ins of the files
    they name. What the step writes depends on the tables alone, and
    check_msi.py compares the stand-ins with themselves."""
    for name in ("devstudio-gate.exe", "devstudio-check.dll", "velmoric.txt"):
        (work / name).write_bytes(b"")
    for source in [*(SOURCE_DIR / "examples" / "nsis").glob("*.nsi"), WIX / "velmoric.wxs",
                   WIX / "add_custom_actions.py", WIX / "check_msi.py"]:
        shutil.copy(source, work)
    shutil.copy(WIX / "velmoric.wxs", work / "product.wxs")


def msibuild_statements():
    """What examples/CMakeLists.txt's WiX step prints for velmoric.wxs: the
    statements add_custom_actions.py runs on unchecked.msi, which wixl made
    from the source as the step hands it over (--for-wixl)."""
    sys.path.insert(0, str(WIX))
    import add_custom_actions  # noqa: E402
    with tempfile.TemporaryDirectory() as work:
        example_folder(Path(work))
        add_custom_actions.for_wixl(Path(work) / "velmoric.wxs", Path(work) / "for-wixl.wxs")
        subprocess.run(["wixl", "-o", "unchecked.msi", "for-wixl.wxs"], cwd=work, check=True,
                       capture_output=True, timeout=60)
        todo = add_custom_actions.statements(Path(work) / "velmoric.wxs", "msiinfo",
                                             Path(work) / "unchecked.msi")
    return [f'msibuild unchecked.msi -q "{statement}"' for statement in todo]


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


def check_readme():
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
            names = EXAMPLE_FILE.findall(paragraph)
            if not names:
                continue
            name = names[-1]
            source = (SOURCE_DIR / name).read_text().split("\n") \
                if (SOURCE_DIR / name).is_file() else []
            source = code_lines(name, source)
            block = "\n".join(code_lines(name, block.split("\n")))
            height = block.count("\n") + 1
            if not any(textwrap.dedent("\n".join(source[i:i + height])) == block
                       for i in range(len(source))):
                problems.append(f"{doc}: block after {paragraph[-60:]!r} is not in {name}: "
                                f"{block.splitlines()[:3]}...")
            quoted.add(name)
    for name in ("examples/nsis/velmoric.nsi", "examples/wix/velmoric.wxs",
                 "examples/inno/velmoric.iss", "msibuild", "makensis", "wixl"):
        if name not in quoted:
            problems.append(f"the docs quote nothing of {name} (quoted: {sorted(quoted)})")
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
