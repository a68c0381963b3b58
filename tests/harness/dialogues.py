"""The gate's dialogue under Wine as the tests run it: what each box must
show, the dialogue scenarios that the e2e, planting and signing tests share,
and the code pages that titles are read under."""
from harness.helpers import helper_exe
from harness.texts import DEVSTUDIO, ERROR_TEXT, PROJECT_TITLE, WARNING_TEXT

# Whether the program of the box runs under WoW64: the gate is 32-bit.
GATE_WOW64 = {"win32": "0", "win64": "1"}

# What the user must see in each kind of box.
BOXES = {
    "warn": {"cls": "#32770", "owner": "0", "topmost": "0", "icon": "exclamation",
             "buttons": "OK:1:default,Cancel:2", "text": WARNING_TEXT},
    "err": {"cls": "#32770", "owner": "0", "topmost": "0", "icon": "hand",
            "buttons": "OK:1:default,Cancel:2", "text": ERROR_TEXT},
}

# The code pages Unicode titles are read under. Each: the locale that gives
# it under Wine (none needs to be generated on the machine), and the buttons
# of the gate's boxes in that locale's language. 1252 is also what Wine takes
# with no LANG, LANG=C or C.UTF-8; it is named so that a machine with
# another locale reads the same.
CODE_PAGES = {1252: ("en_US.UTF-8", "OK:1:default,Cancel:2"),
              932: ("ja_JP.UTF-8", "OK:1:default,キャンセル:2")}

# Dialogue scenarios. windows: (show, title) open before the gate starts;
# steps, in order: an answer to the box on screen (ok, cancel, close = the
# title bar's close button, wmclose, esc), or "quit N" = the user closes
# window N while the box is up; late: a Developer Studio window opens between
# the gate's first and second scan; hook: no box of the gate can be shown,
# as "refuse": none can be made (each MessageBoxA returns -1 at once), or
# "end": each is ended with no button as it comes up (MessageBoxA returns
# 0: after the warning the gate scans again, as after OK, and the error
# box's 0 ends the run, as Cancel would); calls: what the relay log must
# show.
SCENARIOS = {
    "not_open": dict(calls="scan(no) scan(no)"),
    "warning_cancel": dict(windows=[("shown", PROJECT_TITLE)], steps=["cancel"],
                           calls="scan(yes) warn>2"),
    "closed_then_ok": dict(windows=[("shown", PROJECT_TITLE)], steps=["quit 1", "ok"],
                           calls="scan(yes) warn>1 scan(no)"),
    "ok_while_open_repeats_error": dict(
        windows=[("shown", PROJECT_TITLE)], steps=["ok", "ok", "ok", "cancel"],
        calls="scan(yes) warn>1 scan(yes) err>1 scan(yes) err>1 scan(yes) err>2"),
    "error_then_closed_then_ok": dict(
        windows=[("shown", PROJECT_TITLE)], steps=["ok", "quit 1", "ok"],
        calls="scan(yes) warn>1 scan(yes) err>1 scan(no)"),
    "started_after_first_scan": dict(late=True, steps=["ok", "cancel"],
                                     calls="scan(no) scan(yes) err>1 scan(yes) err>2"),
    "warning_close_button": dict(windows=[("shown", PROJECT_TITLE)], steps=["close"],
                                 calls="scan(yes) warn>2"),
    "warning_wm_close": dict(windows=[("shown", PROJECT_TITLE)], steps=["wmclose"],
                             calls="scan(yes) warn>2"),
    "warning_esc": dict(windows=[("shown", PROJECT_TITLE)], steps=["esc"],
                        calls="scan(yes) warn>2"),
    "error_close_button": dict(windows=[("shown", PROJECT_TITLE)], steps=["ok", "close"],
                               calls="scan(yes) warn>1 scan(yes) err>2"),
    "error_esc": dict(windows=[("shown", PROJECT_TITLE)], steps=["ok", "esc"],
                      calls="scan(yes) warn>1 scan(yes) err>2"),
    "no_box_can_be_made": dict(windows=[("shown", PROJECT_TITLE)], hook="refuse",
                               calls="scan(yes) warn>-1 scan(yes) err>-1"),
    "no_box_can_be_shown": dict(windows=[("shown", PROJECT_TITLE)], hook="end",
                                calls="scan(yes) warn>0 scan(yes) err>0"),
    "two_studios_one_closed": dict(
        windows=[("shown", PROJECT_TITLE), ("minimized", DEVSTUDIO)],
        steps=["quit 1", "ok", "quit 2", "ok"],
        calls="scan(yes) warn>1 scan(yes) err>1 scan(no)"),
    # Developer Studio's window, its program no longer reading messages: the
    # gate reads titles without sending any, so the dialogue goes on as usual.
    "hung_window": dict(windows=[("hung", PROJECT_TITLE)], steps=["ok", "cancel"],
                        calls="scan(yes) warn>1 scan(yes) err>2"),
}

# Where the loader finds Common Controls 6, which the gate's manifest asks
# for: the boxes' buttons come from it. The gate imports no comctl32 itself.
COMMON_CONTROLS_6 = "\\winsxs\\x86_microsoft.windows.common-controls_6595b64144ccf1df_6."


def check_box(box, kind, arch, buttons=None):
    """Differences between a box as shown and what kind of box it must be;
    buttons: their labels in another language than English."""
    want = dict(BOXES[kind], wow64=GATE_WOW64[arch], **({"buttons": buttons} if buttons else {}))
    return [f"{key} {box[key]!r}, not {value!r}" for key, value in want.items()
            if box[key] != value]


def box_kind(box):
    """Which of the gate's boxes box is, by its text."""
    return "warn" if box["text"] == WARNING_TEXT else "err"


def common_controls(log):
    """Problems unless the gate, having shown a box, loaded comctl32 from
    the side-by-side store's Common Controls 6."""
    comctl32 = [path for path in log.loaded if path.lower().endswith("\\comctl32.dll")]
    if not any(COMMON_CONTROLS_6 in path.lower() for path in comctl32):
        return [f"a box was shown without Common Controls 6; comctl32 loaded: {comctl32}"]
    return []


def run_dialogue(session, scenario):
    desktop = session.open_windows()
    user = session.answer_box()
    windows = [(desktop.open(show, title), show) for show, title in scenario.get("windows", [])]
    if "hook" in scenario:
        # A hook's DLL is loaded only into programs of its own bitness (for
        # the others Windows calls the hook in the setter's process, Wine not
        # at all): the 32-bit gate's boxes are refused by a 32-bit setter.
        setter = desktop if session.bits == 32 else session.open_windows(bits=32)
        setter.hook_boxes(helper_exe(session.build_dir, "refuse_boxes.dll"), scenario["hook"])
    late = scenario.get("late", False)
    gate = session.gate(hold_after_first_scan=late)
    if late:
        gate.log.wait_held(60)
        desktop.open("shown", PROJECT_TITLE)
        gate.log.release.set()

    seen = []  # the kind each answered box must be, by its text
    problems = []
    for step in scenario.get("steps", []):
        if step.startswith("quit "):
            user.look()
            desktop.close(int(step.split()[1]))
            continue
        box = user.answer(step)
        kind = box_kind(box)
        seen.append(kind)
        problems += [f"box {len(seen)} ({kind}): {p}"
                     for p in check_box(box, kind, session.arch)]

    status = gate.wait()
    tokens = gate.log.tokens()
    calls = " ".join(tokens)
    if late:
        after = gate.log.next_after_hold or ""
        if "Ret  user32.EnumWindows() retval=00000001" not in after:
            problems.append(f"the gate was not held right after its first scan: {after!r}")
    if status != 0:
        problems.append(f"exit status {status}, not 0")
    if calls != scenario["calls"]:
        problems.append(f"calls {calls!r}, not {scenario['calls']!r}")
    # A box that could not be made (answer 0 or -1) was never on screen.
    boxes_logged = [t.split(">")[0] for t in tokens
                    if not t.startswith("scan") and t.rpartition(">")[2] not in ("0", "-1")]
    if seen != boxes_logged:
        problems.append(f"boxes on screen {seen}, but the gate showed {boxes_logged}")
    if seen:
        problems += common_controls(gate.log)
    # Checked last: the window must not have answered at any time before.
    for number, show in windows:
        if show == "hung" and desktop.answers(number):
            problems.append(f"window {number} answered a message: it was not hung")
    return problems
