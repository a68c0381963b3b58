"""Tests of the WiX build step, examples/wix/add_custom_actions.py, and of
check_msi.py beside it, on a source that holds custom actions of its
author's own beside the gate and the check (other_actions.wxs): wixl
builds it, a copy of the step alone in an empty folder writes what wixl
left out, and msiinfo reads the tables back.

Each case (WIX_CASES) changes the source in one place (or not at all) and says how the
step and then check_msi must end; where the step refuses, the MSI is as
wixl wrote it, byte for byte. And the README's command for an author's own
wixl build, build_msi.py (README_CASES), run as pasted into a shell, on the
example and include/devstudio-gate.wxi, one of them changed in one place,
or with options of build_msi.py's usage line added: where a step refuses
it, the command ends with that step's status and no MSI is left under
the final name.
"""
import os
import re
import shlex
import shutil
import sys
import textwrap
from pathlib import Path

from harness import run as harness_run
from harness.run import SOURCE_DIR, Case, Failure
FIXTURE = Path(__file__).resolve().parent / "other_actions.wxs"
STEP = SOURCE_DIR / "examples" / "wix" / "add_custom_actions.py"
CHECK = SOURCE_DIR / "examples" / "wix" / "check_msi.py"
BUILD = SOURCE_DIR / "examples" / "wix" / "build_msi.py"
INCLUDE = SOURCE_DIR / "include" / "devstudio-gate.wxi"
PAYLOAD = SOURCE_DIR / "examples" / "velmoric.txt"
EXAMPLE = SOURCE_DIR / "examples" / "wix" / "velmoric.wxs"

# What the WiX toolset writes for the fixture, where the step is to write
# it: the CustomAction rows of the gate and the check, and the types of the
# rollback and commit DLL actions, which wixl writes as immediate ones
# (2049); the others as wixl writes them, left alone (wixl takes a missing
# Impersonate for "no", 0x800, which an immediate property setter does not
# heed).
CUSTOM_ACTIONS = {
    # action                 type   source            target
    # firstSequence 0x100
    "AskToCloseDevStudio": ("258", "DevStudioGate", ""),
    "StopIfDevStudioOpen": ("1", "DevStudioCheck", "StopIfDevStudioOpen"),
    # whole, quotes and all
    "StopIfNotChecked": ("19", "", 'The check for Bob\'s "Orrery" für Entwickler could not run.'),
    "RecordInstall": ("3137", "ToolsActions", "RecordInstall"),
    # in script (0x400), rollback 0x100, commit 0x200; no impersonation 0x800
    "UndoRecordInstall": ("3329", "ToolsActions", "UndoRecordInstall"),
    "KeepRecordInstall": ("3585", "ToolsActions", "KeepRecordInstall"),
    # asyncNoWait: async 0x80 and not checked 0x40
    "SendUsage": ("193", "ToolsActions", "SendUsage"),
    "SetGreeting": ("2099", "GREETING", "Welcome to [ProductName]"),
    "SetChannel": ("2099", "CHANNEL", "stable"),
    "SetEdition": ("2099", "EDITION", "community"),
}
# Each custom row's number and condition: one right before or after the
# action its Custom element names, chains of two and three, a Sequence=
# number kept.
SEQUENCES = {
    "InstallExecuteSequence": {
        # action                 number  condition
        "SetGreeting": ("1001", ""),          # After CostFinalize (1000)
        "SetChannel": ("1002", ""),           # After SetGreeting
        "SetEdition": ("1150", ""),           # Sequence=1150, wixl's own
        "AskToCloseDevStudio": ("1397", 'NOT REMOVE~="ALL"'),  # Before StopIfDevStudioOpen
        "StopIfDevStudioOpen": ("1398", 'NOT REMOVE~="ALL"'),  # Before StopIfNotChecked
        "StopIfNotChecked": ("1399", 'NOT REMOVE~="ALL" AND NOT DevStudioChecked'),  # Before
                                                                                     # InstallValidate
        "UndoRecordInstall": ("4001", "NOT Installed"),        # After InstallFiles
        "RecordInstall": ("4002", "NOT Installed"),            # After UndoRecordInstall
        "KeepRecordInstall": ("4003", "NOT Installed"),        # After RecordInstall
        "SendUsage": ("6601", ""),            # After InstallFinalize (6600)
    },
    "InstallUISequence": {
        "SetGreeting": ("799", ""),           # Before CostInitialize (800)
        "AskToCloseDevStudio": ("1299", 'NOT REMOVE~="ALL"'),  # Before ExecuteAction (1300)
    },
}

GATE_PLACE = '<Custom Action="AskToCloseDevStudio" Before="StopIfDevStudioOpen">'
GATE_UI = '<Custom Action="AskToCloseDevStudio" Before="ExecuteAction">NOT REMOVE~="ALL"</Custom>'
ERROR_PLACE = 'Before="InstallValidate">NOT REMOVE~="ALL" AND NOT DevStudioChecked'
CHECK_PLACE = '<Custom Action="StopIfDevStudioOpen" Before="StopIfNotChecked">NOT REMOVE~="ALL"'
# change: (text of the fixture, what it becomes), or None; step and check:
# None where it must succeed, else words its failure must say; "skip" for a
# step that is not run; msibuild: a stand-in for msibuild (MSIBUILDS) that
# the step is given.
WIX_CASES = {
    "other_actions": dict(change=None, step=None, check=None),
    "placed_in_a_circle": dict(change=('Action="SetGreeting" After="CostFinalize"',
                                       'Action="SetGreeting" After="SetChannel"'),
                               # wixl then leaves the row out
                               step="wixl wrote no InstallExecuteSequence row for SetGreeting"),
    "number_taken": dict(change=('Sequence="1150"', 'Sequence="1399"'),
                         step="number 1399, next to InstallValidate in the "
                              "InstallExecuteSequence, is taken by SetEdition"),
    "attribute_not_understood": dict(change=('ExeCommand=""', 'ExeCommand="" HideTarget="yes"'),
                                     step="HideTarget is not understood here"),
    "step_left_out": dict(change=None, step="skip",
                          check="CustomAction table: [], want one row"),
    "check_under_other_condition": dict(
        change=(CHECK_PLACE, CHECK_PLACE.replace('NOT REMOVE~="ALL"', "NOT Installed")),
        step=None, check="the check must run whenever the gate has"),
    "check_apart_from_gate": dict(
        change=(GATE_PLACE, GATE_PLACE.replace('Before="StopIfDevStudioOpen"',
                                               'Before="SetEdition"')),
        step=None, check="StopIfDevStudioOpen at 1398 does not come right after "
                         "AskToCloseDevStudio at 1149"),
    # The gate from the UI sequence, and firstSequence skipping its row in
    # the execute sequence then.
    "gate_twice": dict(change=('Execute="firstSequence"', 'Execute="immediate"'),
                       step=None, check="AskToCloseDevStudio runs twice in a first install at "
                                        "UILevel 4"),
    "gate_once_per_process": dict(change=('Execute="firstSequence"', 'Execute="oncePerProcess"'),
                                  step=None, check="AskToCloseDevStudio has type 0x202"),
    "gate_not_in_ui": dict(change=(GATE_UI, ""), step=None,
                           check="the source schedules AskToCloseDevStudio 0 times in the "
                                 "InstallUISequence"),
    "gate_before_the_dialogs": dict(
        change=(GATE_UI, GATE_UI.replace('Before="ExecuteAction"', 'After="CostInitialize"')),
        step=None, check="AskToCloseDevStudio at 801 in the InstallUISequence is not the last "
                         "action before ExecuteAction at 1300"),
    "gate_ui_on_uninstall": dict(change=(GATE_UI, GATE_UI.replace('NOT REMOVE~="ALL"', "")),
                                 step=None, check="AskToCloseDevStudio runs in an uninstall at "
                                                  "UILevel 4"),
    # A repair, a change or an upgrade whose check could not run would go on.
    "error_not_on_repair": dict(
        change=(ERROR_PLACE, ERROR_PLACE.replace('NOT REMOVE~="ALL"', "NOT Installed")),
        step=None, check="StopIfNotChecked ('NOT Installed AND NOT DevStudioChecked') in a "
                         "repair at UILevel 2 runs not without DevStudioChecked"),
    "text_with_a_tab": dict(change=("could not run.\"", "could not&#9;run.\""),
                            step="holds a control character"),
    # Each line break a text may hold in XML, and DEL, the control character
    # past ASCII's printable ones; msibuild -i crashes on the line breaks
    # beyond ASCII and leaves the CustomAction table empty.
    **{f"text_with_{name}": dict(change=("could not run.\"", f"could not&#x{code:X};run.\""),
                                 step=f"holds a control character or a line break (U+{code:04X})")
       for name, code in (("a_line_break", 0x0A), ("a_carriage_return", 0x0D),
                          ("a_delete", 0x7F), ("a_next_line", 0x85),
                          ("a_line_separator", 0x2028), ("a_paragraph_separator", 0x2029))},
    # msibuild failing on the second of the three tables: the MSI must be
    # as wixl wrote it, not half written.
    "msibuild_fails_half_way": dict(change=None, msibuild="fails_second",
                                    step="msibuild -i InstallExecuteSequence.idt failed"),
    # /qb and /passive (UILevel 3) run the execute sequence alone: a gate
    # whose row there skips UILevel 3 never asks in them.
    "gate_not_at_basic_ui": dict(
        change=(GATE_PLACE + 'NOT REMOVE~="ALL"',
                GATE_PLACE + 'NOT REMOVE~="ALL" AND UILevel &lt;&gt; 3'),
        step=None, check="AskToCloseDevStudio does not run in a first install at UILevel 3"),
}
# Stand-ins for msibuild, written beside the step: the real one for the first
# import, then a failure as msibuild's own.
MSIBUILDS = {
    "fails_second": textwrap.dedent("""\
        #!/bin/sh
        # Imports the first table given it, then fails as msibuild does.
        count=$(cat "$0.count" 2>/dev/null || echo 0)
        echo $((count + 1)) > "$0.count"
        [ "$count" -eq 0 ] && exec msibuild "$@"
        echo "msibuild: stand-in failing on its import number $((count + 1))" >&2
        exit 1
        """),
}


def run(command, cwd):
    return harness_run.run(command, cwd=cwd, check=False, timeout=120)


def table(msi, name):
    """{action: (the row's other columns)} of a table, read with msiinfo."""
    out = run(["msiinfo", "export", msi.name, name], msi.parent)
    if out.returncode != 0:
        raise Failure(f"msiinfo export {name}: {out.stderr.strip()}")
    lines = out.stdout.splitlines()
    return {fields[0]: tuple(fields[1:]) for fields in
            (line.split("\t") for line in lines[3:])}


def ended(result, must_say, what):
    """Problems with how a command ended: it must succeed (must_say None), or
    fail and say must_say."""
    said = (result.stdout + result.stderr).strip()
    if must_say is None and result.returncode != 0:
        return [f"{what} failed ({result.returncode}): {said}"]
    if must_say is not None and (result.returncode == 0 or must_say not in said):
        return [f"{what} ended with {result.returncode}, saying {said!r}; want a failure "
                f"that says {must_say!r}"]
    return []


def check_tables(msi, before):
    """The tables against what the WiX toolset writes; standard rows as wixl
    wrote them (before: its tables ahead of the step)."""
    problems = []
    actions = table(msi, "CustomAction")
    got = {action: row[:3] for action, row in actions.items()}
    for action in sorted(got.keys() | CUSTOM_ACTIONS.keys()):
        if got.get(action) != CUSTOM_ACTIONS.get(action):
            problems.append(f"CustomAction row {action} (type, source, target) "
                            f"{got.get(action)}, want {CUSTOM_ACTIONS.get(action)}")
    for name, want in SEQUENCES.items():
        rows = table(msi, name)
        custom = {action: (row[1], row[0]) for action, row in rows.items() if action in want}
        if custom != want:
            problems.append(f"{name}: custom rows (number, condition) {custom}, want {want}")
        standard = {a: r for a, r in rows.items() if a not in want}
        wixl = {a: r for a, r in before[name].items() if a not in want}
        if standard != wixl:
            problems.append(f"{name}: the other rows changed from wixl's {wixl} to {standard}")
    return problems


def changed_once(source, change, what):
    """source with a case's change (OLD, NEW) made, or as it is for None; OLD
    must be in it once, so that a case never tests an edit that was not made."""
    if not change:
        return source
    if source.count(change[0]) != 1:
        raise Failure(f"{what} holds {change[0]!r} {source.count(change[0])} times")
    return source.replace(*change)


def run_case(context, case):
    build_dir, work = context.build_dir, context.work
    (work / "step").mkdir(parents=True)
    for name in ("devstudio-gate.exe", "devstudio-check.dll"):
        shutil.copy(build_dir / name, work / name)
    shutil.copy(PAYLOAD, work / PAYLOAD.name)
    (work / "tools-actions.dll").write_bytes(b"the author's own actions, not run here\n")
    source = changed_once(FIXTURE.read_text(), WIX_CASES[case]["change"], "the fixture")
    wxs = work / "tools.wxs"
    wxs.write_text(source)
    msi = work / "tools.msi"
    # The step copied alone, as an author would take it; first the source
    # as wixl takes it.
    step = shutil.copy(STEP, work / "step" / STEP.name)
    for_wixl = run([sys.executable, step, "--for-wixl", "for-wixl.wxs", wxs.name], work)
    if for_wixl.returncode != 0:
        raise Failure(f"the step's --for-wixl failed ({for_wixl.returncode}): "
                      f"{for_wixl.stderr.strip()}")
    built = run(["wixl", "-o", msi.name, "for-wixl.wxs"], work)
    if built.returncode != 0 or not msi.is_file():
        raise Failure(f"wixl failed ({built.returncode}): {built.stderr.strip()}")
    before = {name: table(msi, name) for name in SEQUENCES}
    problems = []
    wixl_wrote = msi.read_bytes()
    if WIX_CASES[case]["step"] != "skip":
        msibuild = []
        if "msibuild" in WIX_CASES[case]:
            stand_in = work / "step" / "msibuild"
            stand_in.write_text(MSIBUILDS[WIX_CASES[case]["msibuild"]])
            stand_in.chmod(0o755)
            msibuild = ["--msibuild", str(stand_in)]
        result = run([sys.executable, step, *msibuild, msi.name, wxs.name], work)
        print(result.stdout, end="")
        problems += ended(result, WIX_CASES[case]["step"], "the step")
        if WIX_CASES[case]["step"] is not None:
            if msi.read_bytes() != wixl_wrote:
                problems.append("the step refused, but changed the MSI that wixl wrote")
            return problems
        # Once written, nothing is left for a second run to write.
        again = run([sys.executable, step, msi.name, wxs.name], work)
        if again.returncode != 0 or again.stdout:
            problems.append(f"a second run of the step ended with {again.returncode} and wrote "
                            f"{(again.stdout + again.stderr).strip()!r}, want nothing")
        if case == "other_actions":
            problems += check_tables(msi, before)
    result = run([sys.executable, CHECK, msi.name, "devstudio-gate.exe", "devstudio-check.dll",
                  wxs.name], work)
    problems += ended(result, WIX_CASES[case]["check"], "check_msi.py")
    return problems


# file: the example (EXAMPLE) or the include (INCLUDE) that change is made
# in; change: (its text, what it becomes), or None; refused: None where the
# command must end with 0 and leave product.msi, else words its failure must
# say, with no product.msi left; old_msi: a product.msi of an earlier build
# is there before; folder: where the gate and the DLL are, beside the
# source if not given; options: words put after build_msi.py in the
# command, as its usage line puts them; wixl: a stand-in for wixl (WIXLS)
# written as ./wixl-stand-in; status: the status the command must end
# with, that of the step that failed; holds: {(table, row): value} the
# MSI must hold, read with msiinfo; template: its summary's Template.
INCLUDE_LINE = "    <?include devstudio-gate.wxi ?>\n"
OWN_ERROR = ("The check for Microsoft Developer Studio could not run, so Bob's Orrery "
             "was not installed.")
README_CASES = {
    "readme_lines": dict(file=EXAMPLE, change=None, refused=None),
    # The error text by the include's variable, as an author sets it.
    "readme_lines_apostrophe": dict(
        file=EXAMPLE, change=(INCLUDE_LINE, '    <?define DevStudioGateErrorText = "The check '
                                            "for Microsoft Developer Studio could not run, so "
                                            "Bob's Orrery was not installed.\" ?>\n"
                                            + INCLUDE_LINE), refused=None),
    "readme_lines_step_refuses": dict(file=INCLUDE,
                                      change=('ExeCommand=""', 'ExeCommand="" HideTarget="yes"'),
                                      refused="HideTarget is not understood here"),
    "readme_lines_check_refuses": dict(
        file=INCLUDE, change=(ERROR_PLACE, ERROR_PLACE.replace('NOT REMOVE~="ALL"',
                                                               "NOT Installed")),
        refused="does not run the gate and the check as product.wxs says"),
    # An MSI of an earlier build would be taken for this one's.
    "readme_lines_check_refuses_old_msi": dict(
        file=INCLUDE, change=(ERROR_PLACE, ERROR_PLACE.replace('NOT REMOVE~="ALL"',
                                                               "NOT Installed")),
        old_msi=True, refused="does not run the gate and the check as product.wxs says"),
    # Included twice, as a source made of parts may: its rows once.
    "readme_lines_include_twice": dict(file=EXAMPLE, change=(INCLUDE_LINE, INCLUDE_LINE * 2),
                                       refused=None),
    # The files in a folder of their own, by the include's variable.
    "readme_lines_files_in_a_folder": dict(
        file=EXAMPLE, change=(INCLUDE_LINE, '    <?define DevStudioGateFolder = "bin" ?>\n'
                                            + INCLUDE_LINE), folder="bin", refused=None),
    # Both variables from the command line, and a 64-bit package.
    "readme_lines_defines_and_arch": dict(
        file=EXAMPLE, change=None, folder="bin", refused=None,
        options=["-D", "DevStudioGateFolder=bin", "-D", f"DevStudioGateErrorText={OWN_ERROR}",
                 "-a", "x64"],
        holds={("Property", "DevStudioGateErrorText"): OWN_ERROR}, template="x64;1033"),
    # Its status is the failed step's: wixl -E's, and wixl's build's.
    "readme_lines_wixl_fails": dict(file=EXAMPLE, change=None, old_msi=True,
                                    options=["--wixl", "./wixl-stand-in"], wixl="fails",
                                    refused="wixl: stand-in failing with 3", status=3),
    "readme_lines_wixl_build_fails": dict(file=EXAMPLE, change=None, old_msi=True,
                                          options=["--wixl", "./wixl-stand-in"],
                                          wixl="build_fails", status=4,
                                          refused="wixl: stand-in failing the build with 4"),
}
# Stand-ins for wixl: one that fails at once, one that resolves the source
# (-E) with the real wixl and fails the build.
WIXLS = {
    "fails": textwrap.dedent("""\
        #!/bin/sh
        echo "wixl: stand-in failing with 3" >&2
        exit 3
        """),
    "build_fails": textwrap.dedent("""\
        #!/bin/sh
        case " $* " in *" -E "*) exec wixl "$@";; esac
        echo "wixl: stand-in failing the build with 4" >&2
        exit 4
        """),
}


def readme_lines():
    """The README's command of an author's wixl build."""
    for chunk in re.split(r"\n\s*\n", (SOURCE_DIR / "README.md").read_text()):
        block = textwrap.dedent(chunk.strip("\n"))
        if block.startswith("python3 build_msi.py"):
            return block
    raise Failure("README.md has no block that starts with python3 build_msi.py")


def run_readme_case(context, case):
    """The README's command in bash, as pasted, in a folder as the release
    has it: the scripts, the include, the gate and the DLL, and the example
    as product.wxs."""
    build_dir, work = context.build_dir, context.work
    row = README_CASES[case]
    folder = work / row.get("folder", ".")
    folder.mkdir(exist_ok=True)
    for name in ("devstudio-gate.exe", "devstudio-check.dll"):
        shutil.copy(build_dir / name, folder / name)
    shutil.copy(PAYLOAD, work / PAYLOAD.name)
    for script in (STEP, CHECK, BUILD):
        shutil.copy(script, work / script.name)
    texts = {path: path.read_text() for path in (EXAMPLE, INCLUDE)}
    texts[row["file"]] = changed_once(texts[row["file"]], row["change"], row["file"].name)
    (work / "product.wxs").write_text(texts[EXAMPLE])
    (work / INCLUDE.name).write_text(texts[INCLUDE])
    if row.get("old_msi"):
        (work / "product.msi").write_bytes(b"an MSI of an earlier build\n")
    if "wixl" in row:
        stand_in = work / "wixl-stand-in"
        stand_in.write_text(WIXLS[row["wixl"]])
        stand_in.chmod(0o755)
    command = readme_lines()
    if "options" in row:
        command = command.replace("build_msi.py ", f"build_msi.py {shlex.join(row['options'])} ",
                                  1)
    # python3 is this one, as ctest runs it.
    env = dict(os.environ,
               PATH=f"{Path(sys.executable).parent}:{os.environ['PATH']}")
    result = harness_run.run(["bash", "-c", command], env=env, cwd=work, check=False,
                             timeout=120)
    print(result.stdout, end="")
    problems = ended(result, row["refused"], "the README's command")
    if "status" in row and result.returncode != row["status"]:
        problems.append(f"the README's command ended with {result.returncode}, want "
                        f"{row['status']}, the status of the step that failed")
    made = (work / "product.msi").is_file()
    if made:
        msi = work / "product.msi"
        for (name, key), want in row.get("holds", {}).items():
            got = table(msi, name).get(key)
            if got != (want,):
                problems.append(f"product.msi: {name} row {key} {got}, want {(want,)}")
        if "template" in row:
            suminfo = run(["msiinfo", "suminfo", msi.name], work).stdout
            got = re.findall(r"^Template: (.*)$", suminfo, re.M)
            if got != [row["template"]]:
                problems.append(f"product.msi: summary Template {got}, want {row['template']!r}")
    if row["refused"] is not None and made:
        problems.append("the README's command was refused, but left product.msi behind: an "
                        "MSI that a later step would take for a checked one")
    if row["refused"] is None and not made:
        problems.append(f"the README's command made no product.msi: "
                        f"{sorted(p.name for p in work.iterdir())}")
    left = sorted(p.name for p in work.iterdir() if "unchecked" in p.name)
    if left:
        problems.append(f"the README's command left {left} behind")
    return problems


CASES = [
    *(Case(name, lambda context, name=name: run_case(context, name), seconds=120)
      for name in WIX_CASES),
    *(Case(name, lambda context, name=name: run_readme_case(context, name), seconds=120)
      for name in README_CASES),
]
