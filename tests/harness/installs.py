"""The example installers under Wine as the tests run them: the prefix's
files that they and the gate leave, an installer run with the gate's calls
logged, and one install from start to end, with the repair or uninstall
that follows. Used by the installer tests and the planting tests."""
import os
import re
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
# is KIND built to ask in its quiet mode too (tests/installers): NSIS's with
# the header's DEVSTUDIO_GATE_ASK_IN_SILENT. nsis_ansi and nsis_amd64 are
# velmoric.nsi for NSIS's other targets; nsis_author, nsis_author_oninit and
# nsis_twice an author's own scripts around the header (tests/installers/nsis);
# inno_own_events, inno_twice and inno_ask_quiet are scripts of an author's
# that use the Inno Setup include (tests/installers/inno). KIND_orrery is
# KIND's example as a product of another name, ORRERY.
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
# The product's name of the examples built as KIND_orrery (tests/installers'
# ORRERY_NAME, with an apostrophe and a letter beyond ASCII), which the
# default stop texts must name; their wizards, by the build's name.
ORRERY = "Bob's Orrery, édition 2"
WIZARDS.update({f"{kind}_orrery": (f"{ORRERY} Setup", "Close", f"{ORRERY} Setup: Completed")
                for kind in ("nsis", "nsis_oninit")})
# Inno Setup's setup calls EnumWindows itself: in its relay log the gate's
# calls are those of the thread that loaded the gate's copy, by this name.
GATE_COPY = {"inno": "devstudio-gate.exe"}
# What the installers say when Developer Studio is still open once the gate
# has ended (texts.STILL_OPEN_TEXT); and the NSIS wizard's status line then.
STOPPED_TEXT = STILL_OPEN_TEXT
ORRERY_STOPPED_TEXT = STOPPED_TEXT.replace("Velmoric", ORRERY)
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
    # The error action's text set by the include's variable, naming a
    # product with an apostrophe and a property in brackets: whole, as
    # written, the property's name not replaced by its value.
    ("msi", "apostrophe"): dict(status=1603, shown=dict(
        box="Error", text="The check for Microsoft Developer Studio could not run, so "
        "Bob's Orrery [ProductName] was not installed.", icon=None)),
    # The examples as ORRERY: the default texts name it, the check's
    # answer in NSIS's ($0) as in the example's.
    ("nsis_orrery", "broken"): dict(status=NSIS_FAILED_STATUS, shown=dict(
        NSIS_FAILED, box=f"{ORRERY} Setup", text=NSIS_FAILED_BOX["text"].replace(
            "Velmoric", ORRERY), page=(f"{ORRERY} Setup: Completed", NSIS_FAILED["page"][1]))),
    ("nsis_oninit_orrery", "broken"): dict(status=NSIS_FAILED_STATUS, shown=dict(
        NSIS_FAILED_BOX, box=f"{ORRERY} Setup", text=NSIS_FAILED_BOX["text"].replace(
            "Velmoric", ORRERY))),
    ("msi_orrery", "broken"): dict(status=1603, shown=dict(
        box="Error", text="The check for Microsoft Developer Studio could not run, so "
        f"{ORRERY} was not installed.", icon=None)),
    # At Setup's start, which writes the DLL to its folder for delayload:
    # the gate never runs.
    ("inno", "missing"): dict(status=1, calls="", shown=dict(
        box="Error", text='Internal error: ExtractTemporaryFile: The file "devstudio-check.dll" '
        'was not found.', icon="hand", early=True)),
    # The recipe's own stop, from the exception of the failed call.
    ("inno", "broken"): dict(status=7, logged="PrepareToInstall failed: " + INNO_FAILED_TEXT,
                             shown=dict(page=("Setup - Velmoric", INNO_FAILED_TEXT),
                                        press="Cancel")),
    # The same with the include's define for the text, in
    # tests/installers/inno/ask-quiet.iss, quiet: only in the log.
    ("inno_ask_quiet", "broken"): dict(status=7, shown={}, logged="PrepareToInstall failed: "
                                       "Velmoric's check for Developer Studio could not run: "
                                       "Could not call proc."),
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
# example (installer), such as one that asks in its quiet mode too;
# scenarios: the scenarios it pairs with, where not all that suit it;
# status: the exit status of a stop after the gate, where not the
# installer's STOPPED_STATUS; arches: the prefixes it runs in, where not
# both (a 64-bit installer in the 64-bit prefix alone).
# stops: the installer stops in every scenario, by a PrepareToInstall of
# the script's own (as stopped shows) once the include's has let it go on.
# events: for each scenario, the lines "Author: ..." that the script's own
# event functions write to the log (tests/installers/inno/own-events.iss),
# all of them, in order (AUTHOR).
STOP_BOX = dict(text=STOPPED_TEXT, icon="hand")
# tests/installers/inno/ask-quiet.iss's own stop text.
ASK_QUIET_TEXT = "Developer Studio is still open, so Velmoric's files were left alone."
# What tests/installers/inno/own-events.iss's event functions write to the
# log ("Author: " and this), in each kind of run; its own PrepareToInstall
# tells whether the gate's copy was in {tmp} already, which the include's
# PrepareToInstall puts there; and its own stop.
# The same in the wizard and silent: Setup clicks Next for the user, on the
# welcome page (1, not shown) too.
AUTHOR = {
    "installed": ["InitializeSetup", "NextButtonClick 1", "NextButtonClick 10",
                  "PrepareToInstall, the gate already extracted", "NextButtonClick 14"],
    "gate_stopped": ["InitializeSetup", "NextButtonClick 1", "NextButtonClick 10"],
    "own_stop": ["InitializeSetup", "NextButtonClick 1", "NextButtonClick 10",
                 "PrepareToInstall, the gate already extracted"],
}
AUTHOR_STOP_TEXT = "Velmoric's own check stopped the installation."
# The stop message of tests/installers' msi_own_text, as its package sets it.
OWN_STOPPED_TEXT = ("Close Developer Studio first (note [1]): [ProductName] {and its tools} stay "
                    "as they are.")
# The NSIS examples' ways, for the installers built from them or around the
# header (built), and the scenarios those meet: installed, stopped after
# Cancel; silent, installed or stopped at once.
NSIS_WAYS = {
    "ui": dict(installer="nsis", args=[], wizard="first",
               stopped=dict(STOP_BOX, box="Velmoric Setup",
                            page=("Velmoric Setup: Completed", NSIS_STOPPED_STATUS),
                            press="Cancel")),
    "silent": dict(installer="nsis", args=["/S"], stopped={}, quiet=True),
    "oninit_ui": dict(installer="nsis_oninit", args=[], wizard="last",
                      stopped=dict(STOP_BOX, box="Velmoric Setup")),
    "oninit_silent": dict(installer="nsis_oninit", args=["/S"], stopped={}, quiet=True),
}
NSIS_WAY_SCENARIOS = {"ui": ["not_open", "cancel"], "silent": ["not_open", "open"]}
WAYS = {
    **{f"nsis_{mode}": way for mode, way in NSIS_WAYS.items()},
    "msi_qn": dict(installer="msi", args=["/qn"], stopped={}, quiet=True, log="/l*v",
                   logged=STOPPED_TEXT),
    "msi_qb": dict(installer="msi", args=["/qb"], stopped=dict(STOP_BOX, box="Windows Installer")),
    # full UI, as a double-click gives
    "msi_ui": dict(installer="msi", args=[], stopped=dict(STOP_BOX, box="Windows Installer")),
    # Reduced UI: the gate from the UI sequence, as in full UI
    # (SEQUENCE_CASES); run by msi_qr.shown and click.msi alone.
    "msi_qr": dict(installer="msi", args=["/qr"], stopped=dict(STOP_BOX, box="Windows Installer"),
                   scenarios=[]),
    # The recipe built without its quiet-mode condition (the build's
    # msi_no_quiet_line): with /qn the gate asks all the same, and after
    # Cancel the check stops the install.
    "msi_qn_gate": dict(installer="msi", built="msi_no_quiet_line", args=["/qn"], stopped={},
                        log="/l*v", logged=STOPPED_TEXT, scenarios=["cancel", "cancel_error"]),
    # The example with the package's own stop message
    # (DevStudioStillOpenText), which the box and the log show as written.
    "msi_qb_own_text": dict(installer="msi", built="msi_own_text", args=["/qb"],
                            stopped=dict(STOP_BOX, text=OWN_STOPPED_TEXT, box="Windows Installer"),
                            scenarios=["cancel"]),
    "msi_qn_own_text": dict(installer="msi", built="msi_own_text", args=["/qn"], stopped={},
                            quiet=True, log="/l*v", logged=OWN_STOPPED_TEXT, scenarios=["open"]),
    # The example as a 64-bit package with the 32-bit gate and check, in the
    # 64-bit prefix alone: with /qn it installs when no window is open and
    # stops with 1602 when one is; with /qb the box comes up.
    "msi_x64_qn": dict(installer="msi", built="msi_x64", args=["/qn"], stopped={}, quiet=True,
                       log="/l*v", logged=STOPPED_TEXT, scenarios=["not_open", "open"],
                       arches=("win64",)),
    "msi_x64_qb": dict(installer="msi", built="msi_x64", args=["/qb"],
                       stopped=dict(STOP_BOX, box="Windows Installer"),
                       scenarios=["not_open", "cancel"], arches=("win64",)),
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
    # Each NSIS recipe built to ask in its quiet mode too, Inno Setup's
    # include with its define for it (tests/installers/inno/ask-quiet.iss,
    # with a stop text of its own): in the quiet mode the gate's box comes
    # up again, and Cancel stops the install.
    "nsis_silent_line_dropped": dict(installer="nsis", built="nsis_line_dropped", args=["/S"],
                                     stopped={}, scenarios=["cancel"]),
    "nsis_oninit_silent_line_dropped": dict(installer="nsis_oninit",
                                            built="nsis_oninit_line_dropped", args=["/S"],
                                            stopped={}, scenarios=["cancel"]),
    "inno_verysilent_ask_quiet": dict(installer="inno", built="inno_ask_quiet",
                                      args=["/VERYSILENT", "/SUPPRESSMSGBOXES"], stopped={},
                                      log="/LOG=", scenarios=["cancel"],
                                      logged="PrepareToInstall failed: " + ASK_QUIET_TEXT),
    # A script with its own InitializeSetup, NextButtonClick and
    # PrepareToInstall beside the include's: each of its own runs as
    # without the include, its PrepareToInstall after the include's and
    # only when that one has let Setup go on.
    "inno_own_events_ui": dict(installer="inno", built="inno_own_events", args=[],
                               wizard="first", log="/LOG=", scenarios=["not_open", "cancel"],
                               logged="PrepareToInstall failed: " + STOPPED_TEXT,
                               stopped=dict(page=("Setup - Velmoric", STOPPED_TEXT),
                                            press="Cancel"),
                               events=dict(not_open=AUTHOR["installed"],
                                           cancel=AUTHOR["gate_stopped"])),
    "inno_own_events_verysilent": dict(installer="inno", built="inno_own_events",
                                       args=["/VERYSILENT", "/SUPPRESSMSGBOXES"], stopped={},
                                       quiet=True, log="/LOG=", scenarios=["not_open", "open"],
                                       logged="PrepareToInstall failed: " + STOPPED_TEXT,
                                       events=dict(not_open=AUTHOR["installed"],
                                                   open=AUTHOR["gate_stopped"])),
    # Its own PrepareToInstall returns a message: once the include's has
    # let Setup go on, Setup stops with that one.
    "inno_own_events_own_stop": dict(installer="inno", built="inno_own_events",
                                     args=["/OWNSTOP=yes"], wizard="first", log="/LOG=",
                                     scenarios=["not_open"], stops=True,
                                     logged="PrepareToInstall failed: " + AUTHOR_STOP_TEXT,
                                     stopped=dict(page=("Setup - Velmoric", AUTHOR_STOP_TEXT),
                                                  press="Cancel"),
                                     events=dict(not_open=AUTHOR["own_stop"])),
    # The include and both files in a folder of their own, not beside the
    # script (tests/installers/inno/elsewhere.iss).
    "inno_elsewhere_ui": dict(installer="inno", built="inno_elsewhere", args=[], wizard="first",
                              scenarios=["not_open", "cancel"],
                              stopped=dict(page=("Setup - Velmoric", STOPPED_TEXT),
                                           press="Cancel")),
    # The include twice: the gate asks once.
    "inno_twice_ui": dict(installer="inno", built="inno_twice", args=[], wizard="first",
                          scenarios=["not_open", "cancel"],
                          stopped=dict(page=("Setup - Velmoric", STOPPED_TEXT), press="Cancel")),
    # velmoric.nsi for NSIS's other targets: installed, stopped after
    # Cancel, and silent. The 64-bit installer runs in the 64-bit prefix
    # alone (arches).
    **{f"nsis_{target}_{mode}": dict(NSIS_WAYS[mode], built=f"nsis_{target}",
                                     scenarios=NSIS_WAY_SCENARIOS[mode], arches=arches)
       for target, arches in (("ansi", ("win32", "win64")), ("amd64", ("win64",)),
                              ("amd64_after", ("win64",)))
       for mode in NSIS_WAY_SCENARIOS},
    # An author's own scripts around the header (tests/installers/nsis): an
    # .onInit and sections of their own and their own $0 and stack, with the
    # Section form and with the .onInit form.
    **{f"nsis_{script}_{mode}": dict(NSIS_WAYS[mode if script == "author" else "oninit_" + mode],
                                     built=f"nsis_{script}", scenarios=NSIS_WAY_SCENARIOS[mode])
       for script in ("author", "author_oninit") for mode in NSIS_WAY_SCENARIOS},
    # The header included twice, with the stop's texts and exit status set
    # by its defines, the texts with double quotes and an apostrophe in them.
    "nsis_twice_ui": dict(installer="nsis", built="nsis_twice", args=[], wizard="first",
                          scenarios=["not_open", "cancel"], status=4,
                          stopped=dict(STOP_BOX, box="Velmoric Setup",
                                       text='Close "Developer Studio" first: Velmoric was not '
                                       'installed.',
                                       page=("Velmoric Setup: Completed",
                                             'Velmoric\'s files wait for "Developer Studio" to '
                                             'close.'),
                                       press="Cancel")),
    "nsis_twice_silent": dict(installer="nsis", built="nsis_twice", args=["/S"], stopped={},
                              quiet=True, scenarios=["not_open", "open"], status=4),
    # The examples as ORRERY, by its name alone: the stop's default texts
    # name it, in .onInit too; and where the check cannot run
    # (check_broken), the texts of that.
    "nsis_orrery_ui": dict(NSIS_WAYS["ui"], built="nsis_orrery", scenarios=["cancel"],
                           stopped=dict(STOP_BOX, text=ORRERY_STOPPED_TEXT, box=f"{ORRERY} Setup",
                                        page=(f"{ORRERY} Setup: Completed", NSIS_STOPPED_STATUS),
                                        press="Cancel")),
    "nsis_orrery_oninit_ui": dict(NSIS_WAYS["oninit_ui"], built="nsis_oninit_orrery",
                                  scenarios=["cancel"],
                                  stopped=dict(STOP_BOX, text=ORRERY_STOPPED_TEXT,
                                               box=f"{ORRERY} Setup")),
    "msi_orrery_ui": dict(installer="msi", built="msi_orrery", args=[], scenarios=["cancel"],
                          stopped=dict(STOP_BOX, text=ORRERY_STOPPED_TEXT,
                                       box="Windows Installer")),
}

# What the user does. open: a Developer Studio window is open when the
# installer starts; steps, one per box of the gate, in order: the user's
# answer (ok, cancel; click_ok, click_cancel by a real click, see click),
# "quit" = the user closes the window while the box is
# up, or "linger" = the user leaves the box up for LINGER_SECONDS; calls: the
# gate's scans and boxes in the relay log (none in a quiet way); stops: the
# installer stops after the gate, with its STOPPED_STATUS and nothing
# installed (the user cancelled with the window still open, or in a quiet
# way it was open); fault: the installer is one whose check cannot run
# (FAULTS), which must stop it all the same. quiet: the scenario is for the
# quiet ways alone (True) or for the others alone (False); ways: for these
# ways alone; mouse: the user presses the wizard's Install with the mouse
# too. Every other way ends with the install done and exit status 0.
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
    # OK on the warning, then Cancel on the error box, each by one real
    # click of the mouse (click_BUTTON), as a user answers: run by the
    # installers suite's click.ENGINE cases, each way of an engine in turn,
    # so paired with no way here.
    "click": dict(open=True, steps=["click_ok", "click_cancel"],
                  calls="scan(yes) warn>1 scan(yes) err>2", stops=True, quiet=False, ways=[],
                  mouse=True),
    # In a mode that shows UI and in one that does not, of each engine.
    "check_missing": dict(open=False, steps=[], calls="scan(no) scan(no)", stops=True,
                          fault="missing", ways=["nsis_ui", "nsis_silent", "nsis_oninit_ui",
                                                 "nsis_oninit_silent", "msi_ui", "msi_qn",
                                                 "inno_ui", "inno_verysilent"]),
    "check_broken": dict(open=False, steps=[], calls="scan(no) scan(no)", stops=True,
                         fault="broken", ways=["nsis_ui", "nsis_silent", "nsis_oninit_ui",
                                               "nsis_oninit_silent", "msi_ui", "msi_qn",
                                               "inno_ui", "inno_verysilent",
                                               "inno_verysilent_ask_quiet", "nsis_orrery_ui",
                                               "nsis_orrery_oninit_ui", "msi_orrery_ui"]),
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


AUTHOR_MARK = "Author: "


def scenario_name(scenario):
    return next(name for name, value in SCENARIOS.items() if value is scenario)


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
        # And the 64-bit DLL of the 64-bit NSIS installers.
        x64 = Path(gate).with_name("devstudio-check-x64.dll")
        self.checks = [check.read_bytes(), *(p.read_bytes() for p in (broken, x64) if p.is_file())]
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
    built = way.get("built", kind)
    fault = FAULTS.get((built, scenario.get("fault")))
    # The installer of the scenario's fault, or the example.
    installer_path = built_file(build_dir, f"{built}_check_{scenario['fault']}" if fault
                                else built)
    # The helpers first: the first Wine program of a session starts Wine's
    # services, which keep its stderr, and an installer's is its relay log.
    desktop = session.open_windows()
    user = session.answer_box()
    gate_stops = scenario.get("stops", False)
    stops = gate_stops or way.get("stops", False)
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
    caption, last_button, ended = WIZARDS.get(built, WIZARDS.get(kind, (None, None, None)))
    shown = fault["shown"] if fault else way["stopped"]
    if wizard == "first" and not shown.get("early"):
        user.press("Install", caption, session=session if scenario.get("mouse") else None)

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
        if step.startswith("click_"):
            problems += click(session, user, where, step.partition("_")[2])
            seen.append(kind_seen)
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
    check = [] if fault else ["scan(yes)" if gate_stops else "scan(no)"]
    problems += ran(installer, kind, calls, check, seen, quiet)
    problems += status_problems(kind, scenario, status, way)
    logged = fault.get("logged") if fault else way.get("logged") if stops else None
    if log is not None and logged:
        text = log.read_bytes().decode("latin-1") if log.is_file() else ""
        if logged not in text:
            problems.append(f"the log {log.name} does not hold {logged!r}: {text[-600:]!r}")
    events = way["events"].get(scenario_name(scenario)) if "events" in way else None
    if events is not None:
        text = log.read_bytes().decode("latin-1") if log.is_file() else ""
        got = [line.split(AUTHOR_MARK, 1)[1].strip() for line in text.splitlines()
               if AUTHOR_MARK in line]
        print(f"the script's own event functions wrote {got}")
        if got != events:
            problems.append(f"the script's own event functions wrote {got} to the log, "
                            f"want {events}")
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

    steps = maintenance(build_dir, kind, payloads, files, installer_path)
    if steps:
        if window is None:
            window = desktop.open("shown", PROJECT_TITLE)
        for what, command, kept, does in steps:
            problems += maintain(session, user, files, what, command, kept, does, kind)
    return problems


def status_problems(kind, scenario, status, way=None):
    """The install's full exit status against the one due: the fault's
    (FAULTS) where the check cannot run, the installer's stop (the way's
    status, or STOPPED_STATUS) where the scenario or the way stops, 0 where
    it installs. Every other value is wrong, a non-zero one too: NSIS's 2
    where its check could not run reads to a deployment tool as "try again
    later"."""
    way = way or {}
    fault = FAULTS.get((kind, scenario.get("fault")))
    stops = scenario.get("stops", False) or way.get("stops", False)
    want = fault["status"] if fault else way.get("status", STOPPED_STATUS[kind]) if stops else 0
    return [] if status == want else [f"exit status {status}, not {want}"]


# How long a box may take to go once clicked: a bound of a failure only.
CLICK_SECONDS = 10
# How the box is to come up (answer_box's state): the foreground window,
# its thread's active window, and the keyboard on OK, its default button
# (IDOK): what Enter presses is what the box shows pressed.
CAME_UP = ("box", "box", 1)


def click(session, user, where, button):
    """The box's button (ok, cancel), by one press of the mouse's button at
    its place on the screen, through the X server: a box that came up
    behind another window, or one that takes the first click for itself, is
    not answered by it. How the box came up (answer_box's state) is
    printed and checked (CAME_UP), and where one click does not answer it,
    whether a second does."""
    state = user.state()
    print(f"{where}: came up with foreground={state['foreground']} active={state['active']} "
          f"focus={state['focus']}; the foreground window: {state['fgexe']} "
          f"{state['fgtitle']!r}")
    problems = []
    came_up = (state["foreground"], state["active"], state["focus"])
    if came_up != CAME_UP:
        problems.append(f"{where}: the box came up with (foreground, active, focus) {came_up}, "
                        f"want {CAME_UP}; the foreground window: {state['fgexe']} "
                        f"{state['fgtitle']!r}")
    session.click(*state[button])
    if user.gone(CLICK_SECONDS):
        print(f"{where}: one click answered it")
        return problems
    session.click(*state[button])
    second = user.gone(CLICK_SECONDS)
    print(f"{where}: one click did not answer it; a second {'did' if second else 'did not'}")
    if not second:
        user.answer(button)
    return problems + [f"{where}: one click on {button} at {state[button]} did not answer the "
                       f"box (a second {'did' if second else 'did not'})"]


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


def maintenance(build_dir, installer, payloads, files, msi=None):
    """What is done to the product afterwards, with Developer Studio open:
    (what, command, whether the product is still there after it, what it
    does). "asks": it writes the product's files in a mode that shows UI,
    so the gate asks, the user cancels and it stops as after the gate,
    showing what msi_qb's way shows; "stops": it writes them with no UI, so
    it stops at once with no box; "runs": an uninstall, which runs no gate
    and ends with 0. msi: the MSI that installed it, by default the
    example."""
    if installer == "msi":
        # A repair, by the properties msiexec /fomus sets; a change, which
        # adds the product's one feature again; then the uninstall.
        return [("repair", msi_command(build_dir, "/i", "REINSTALL=ALL",
                                       "REINSTALLMODE=omus", "/qb", msi=msi), True, "asks"),
                ("change", msi_command(build_dir, "/i", "ADDLOCAL=Main", "/qb", msi=msi), True,
                 "asks"),
                ("quiet repair", msi_command(build_dir, "/i", "REINSTALL=ALL",
                                             "REINSTALLMODE=omus", "/qn", msi=msi), True,
                 "stops"),
                ("uninstall", msi_command(build_dir, "/x", "/qn", msi=msi), False, "runs")]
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


# A call or return in an installer's relay log with its RelayInclude
# extended (tests/installers' FOREGROUND_RELAY), and a module loaded.
RELAY_LINE = re.compile(r"^([0-9a-f]+):(Call|Ret ) [A-Za-z0-9_]+\.(\w+)\((.*)\)")
LOADED = re.compile(r'^([0-9a-f]+):trace:loaddll:\S+ Loaded L"(?:[^"]*\\)?([^"\\]+)" at ')


def foreground_calls(lines):
    """From an installer's relay log: the thread that started the gate, and
    that thread's AllowSetForegroundWindow arguments and the calls it made
    between the last and the gate's start; its SetForegroundWindow calls
    after the gate's last line and before it loaded the check DLL; and the
    AllowSetForegroundWindow calls of every other thread."""
    events = []  # (thread, what, name, arguments)
    for line in lines:
        call, loaded = RELAY_LINE.match(line), LOADED.match(line)
        if call:
            events.append((call[1], call[2].strip(), call[3], call[4]))
        elif loaded:
            events.append((loaded[1], "Loaded", loaded[2].lower(), ""))
    starts = [i for i, (_, what, name, args) in enumerate(events)
              if what == "Call" and name == "CreateProcessW" and "devstudio-gate.exe" in args]
    gate = {thread for thread, what, name, _ in events
            if what == "Loaded" and name == "devstudio-gate.exe"}
    if len(starts) != 1 or len(gate) != 1:
        raise Failure(f"the relay log shows {len(starts)} starts of the gate and "
                      f"{len(gate)} gate processes, want one of each")
    start, = starts
    starter = events[start][0]
    handed = [(i, args) for i, (thread, what, name, args) in enumerate(events)
              if what == "Call" and name == "AllowSetForegroundWindow" and thread == starter
              and i < start]
    between = [name for thread, what, name, _ in events[handed[-1][0] + 1:start]
               if thread == starter and what == "Call"
               and name in ("CreateFileW", "CreateProcessW")] if handed else []
    others = [args for i, (thread, what, name, args) in enumerate(events)
              if what == "Call" and name == "AllowSetForegroundWindow"
              and (thread != starter or i > start)]
    gate_end = max(i for i, (thread, _, _, _) in enumerate(events) if thread in gate)
    check = next((i for i, (thread, what, name, _) in enumerate(events)
                  if i > gate_end and thread == starter and what == "Loaded"
                  and name == "devstudio-check.dll"), len(events))
    fronts = [args for thread, what, name, args in events[gate_end:check]
              if thread == starter and what == "Call" and name == "SetForegroundWindow"]
    return [args for _, args in handed], between, fronts, others


def foreground_problems(lines, hands_on, takes_front):
    """An installer's foreground calls, from its relay log (foreground_calls),
    against a row of tests/installers' FOREGROUND: where hands_on, one
    AllowSetForegroundWindow with ASFW_ANY just before the gate and nothing
    opened or started between, otherwise no call; none elsewhere; a
    SetForegroundWindow after the gate where takes_front, otherwise none."""
    problems = []
    handed, between, fronts, others = foreground_calls(lines)
    print(f"AllowSetForegroundWindow before the gate: {handed}, then {between}; "
          f"SetForegroundWindow after it: {fronts}; other AllowSetForegroundWindow: {others}")
    if hands_on and (handed != ["ffffffff"] or between):
        problems.append(f"the installer called AllowSetForegroundWindow with {handed} before "
                        f"it started the gate, and {between} between the last and the "
                        f"gate's start, want one call with ASFW_ANY (ffffffff) and nothing "
                        f"between")
    if not hands_on and handed:
        problems.append(f"the installer called AllowSetForegroundWindow with {handed} before "
                        f"the gate, whose box comes from the wizard in front: want no call")
    if others:
        problems.append(f"AllowSetForegroundWindow called elsewhere: {others}")
    if takes_front != bool(fronts):
        problems.append(f"the installer called SetForegroundWindow with {fronts} after the "
                        f"gate and before the check, want "
                        f"{'a call' if takes_front else 'none'}")
    return problems
