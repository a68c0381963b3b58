#!/usr/bin/env python3
"""End-to-end tests: the shipped devstudio-gate.exe under Wine, on a private
virtual desktop where our helpers open titled windows and answer its boxes.
What the gate did is read from Wine's relay log of its calls; what the user
saw, from the boxes on screen.

  run_e2e.py --list                           names of the scenarios
  run_e2e.py [--arch ARCH] prefix  BUILD_DIR  creates the shared Wine prefix
  run_e2e.py [--arch ARCH] NAME    BUILD_DIR  runs one scenario

ARCH is the prefix's kind: win32 (the default, in BUILD_DIR/e2e/prefix) or
win64 (BUILD_DIR/e2e/prefix64), where the 32-bit gate runs under WoW64 and
the helpers are 64-bit programs.
"""
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import winedesk  # noqa: E402
from winedesk import ERROR_TEXT, WARNING_TEXT, Failure  # noqa: E402

DEVSTUDIO = "Microsoft Developer Studio"
PROJECT_TITLE = "Velmo - Microsoft Developer Studio - [gate.cpp]"

# Whether the program of the box runs under WoW64: the gate is 32-bit.
GATE_WOW64 = {"win32": "0", "win64": "1"}

# What the user must see in each kind of box.
BOXES = {
    "warn": {"cls": "#32770", "owner": "0", "topmost": "0", "icon": "exclamation",
             "buttons": "OK:1:default,Cancel:2", "text": WARNING_TEXT},
    "err": {"cls": "#32770", "owner": "0", "topmost": "0", "icon": "hand",
            "buttons": "OK:1:default,Cancel:2", "text": ERROR_TEXT},
}

# Dialogue scenarios. windows: (show, title) open before the gate starts;
# steps, in order: an answer to the box on screen (ok, cancel, close = the
# title bar's close button, wmclose, esc), or "quit N" = the user closes
# window N while the box is up; late: a Developer Studio window opens between
# the gate's first and second scan; hook: no box of the gate can be shown,
# as "refuse": none can be made (each MessageBoxA returns -1 at once), or
# "end": each is ended with no button as it comes up (MessageBoxA returns
# 0, which counts as OK); calls: what the relay log must show.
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

LONG = "Lorem ipsum dolor sit amet " * 20  # 540 bytes

# Titles a real desktop can show. windows: (show, title) open at once;
# found: whether the gate must take Developer Studio for open.
TITLE_CASES = [
    ([("shown", DEVSTUDIO)], True),
    ([("shown", PROJECT_TITLE)], True),
    ([("hidden", PROJECT_TITLE)], True),
    ([("minimized", PROJECT_TITLE)], True),
    ([("shown", DEVSTUDIO + " - " + LONG)], True),            # at the start of a long title
    ([("shown", LONG + DEVSTUDIO + " " + LONG)], True),       # amid it
    ([("shown", LONG + DEVSTUDIO)], True),                    # at its very end
    ([("shown", "Notepad"), ("hidden", "Calculator"), ("minimized", PROJECT_TITLE),
      ("shown", "Untitled - Paint")], True),                  # among several
    ([("shown", "microsoft developer studio")], False),
    ([("shown", "MICROSOFT DEVELOPER STUDIO")], False),
    ([("shown", "Microsoft  Developer Studio")], False),      # two blanks
    ([("shown", "Microsoft Developer  Studio")], False),
    ([("shown", "Microsoft Developer")], False),              # part of the phrase
    ([("shown", "Developer Studio")], False),
    ([("shown", "Microsoft Developer Studi")], False),
    ([("shown", "Microsoft-Developer-Studio")], False),
    ([("shown", "Microsoft Developer"), ("hidden", "Developer Studio"),
      ("minimized", "microsoft developer studio")], False),   # near misses only
]

# The code pages Unicode titles are read under. Each: the locale that gives
# it under Wine (none needs to be generated on the machine), and the buttons
# of the gate's boxes in that locale's language. 1252 is also what Wine takes
# with no LANG, LANG=C or C.UTF-8; it is named so that a machine with
# another locale reads the same.
CODE_PAGES = {1252: ("en_US.UTF-8", "OK:1:default,Cancel:2"),
              932: ("ja_JP.UTF-8", "OK:1:default,キャンセル:2")}

PHRASE = DEVSTUDIO.encode("ascii")
FULLWIDTH = "Ｍｉｃｒｏｓｏｆｔ Ｄｅｖｅｌｏｐｅｒ Ｓｔｕｄｉｏ"
KANJI = "日".encode("cp932")  # 0x93 0xFA

# Titles of Unicode windows; the gate sees each as the ANSI read of the
# code page gives it. Columns: the title; whether the gate must find
# Developer Studio on code page 1252, and on 932; the bytes GetWindowTextA
# must give on each, where the case is about the read itself (None: any).
UNICODE_CASES = [
    (DEVSTUDIO, True, True, {1252: PHRASE, 932: PHRASE}),
    ("Café – " + DEVSTUDIO, True, True, None),                # accented Latin first
    ("日本語のプロジェクト - " + DEVSTUDIO, True, True, None),  # CJK first
    ("Проект - " + DEVSTUDIO + " - [main.cpp]", True, True, None),
    ("\U0001F527 " + DEVSTUDIO, True, True, None),            # a surrogate pair first
    # After 300 double-byte characters: 626 bytes on 932, where the length
    # must allow for both bytes of each; on 1252 each is one "?".
    ("日" * 300 + DEVSTUDIO, True, True, {1252: b"?" * 300 + PHRASE, 932: KANJI * 300 + PHRASE}),
    # A near miss by one letter that 1252 has. 932 lacks it and reads it
    # as the plain u, so there it counts.
    ("Microsoft Developer Stüdio", False, True,
     {1252: b"Microsoft Developer St\xfcdio", 932: PHRASE}),
    # A look-alike o (Cyrillic) that 932 has and 1252 reads as "?".
    ("Micrоsoft Developer Studio", False, False,
     {1252: b"Micr?soft Developer Studio", 932: b"Micr\x84\x80soft Developer Studio"}),
    # Fullwidth letters: 1252 lacks them and reads their ASCII look-alikes,
    # so there they count; 932 has them, two bytes each.
    (FULLWIDTH, True, False, {1252: PHRASE, 932: FULLWIDTH.encode("cp932")}),
    # The katakana's bytes are 0x83 0x4D, and 0x4D is "M": on 932 the match
    # begins on the second byte of a character.
    ("ギicrosoft Developer Studio", False, True,
     {1252: b"?icrosoft Developer Studio", 932: b"\x83" + PHRASE}),
]


def check_box(box, kind, arch, buttons=None):
    """Differences between a box as shown and what kind of box it must be;
    buttons: their labels in another language than English."""
    want = dict(BOXES[kind], wow64=GATE_WOW64[arch], **({"buttons": buttons} if buttons else {}))
    return [f"{key} {box[key]!r}, not {value!r}" for key, value in want.items()
            if box[key] != value]


def run_dialogue(session, scenario):
    desktop = session.desktop()
    user = session.user()
    windows = [(desktop.open(show, title), show) for show, title in scenario.get("windows", [])]
    if "hook" in scenario:
        # A hook's DLL is loaded only into programs of its own bitness (for
        # the others Windows calls the hook in the setter's process, Wine not
        # at all): the 32-bit gate's boxes are refused by a 32-bit setter.
        setter = desktop if session.bits == 32 else session.desktop(bits=32)
        setter.hook_boxes(session.build_dir / "tests/e2e/refuse_boxes.dll", scenario["hook"])
    late = scenario.get("late", False)
    gate = session.gate(hold_after_first_scan=late)
    if late:
        if not gate.log.held.wait(60):
            raise Failure("the gate made no first scan")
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
        kind = "warn" if box["text"] == WARNING_TEXT else "err"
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
    comctl32 = [path for path in gate.log.loaded if path.lower().endswith("\\comctl32.dll")]
    if seen and not any(COMMON_CONTROLS_6 in path.lower() for path in comctl32):
        problems.append(f"a box was shown without Common Controls 6; comctl32 loaded: {comctl32}")
    # Checked last: the window must not have answered at any time before.
    for number, show in windows:
        if show == "hung" and desktop.answers(number):
            problems.append(f"window {number} answered a message: it was not hung")
    return problems


def short(windows):
    """The windows of a case, long titles cut short, for messages."""
    return [(show, title if len(title) <= 60 else f"{title[:28]}...{title[-28:]} "
             f"({len(title)} bytes)") for show, title in windows]


def brief(text):
    """A title (str) or a read (bytes) as Python writes it, cut short when long."""
    if len(text) <= 60:
        return repr(text)
    return f"{text[:24]!r}...{text[-28:]!r} ({len(text)} long)"


def gate_finds(session, user, found, label, buttons=None):
    """Runs the gate over the windows open now; problems unless it finds
    Developer Studio exactly when found, answering its warning with Cancel."""
    problems = []
    gate = session.gate()
    # Answered only if the first scan found it, so a miss shows as a
    # wrong call sequence rather than a wait for a box that never comes.
    try:
        found_first = gate.log.first_scan()
    except Failure as failure:
        raise Failure(f"{label}: {failure}")
    if found_first:
        box = user.answer("cancel")
        problems += [f"{label}: {p}" for p in check_box(box, "warn", session.arch, buttons)]
    status = gate.wait()
    calls = gate.log.summary()
    want = "scan(yes) warn>2" if found else "scan(no) scan(no)"
    if status != 0 or calls != want:
        problems.append(f"{label}: calls {calls!r}, exit status {status}; want {want!r}, 0")
    return problems


def run_titles(session):
    desktop = session.desktop()
    user = session.user()
    problems = []
    for windows, found in TITLE_CASES:
        numbers = [desktop.open(show, title) for show, title in windows]
        problems += gate_finds(session, user, found, str(short(windows)))
        for number in numbers:
            desktop.close(number)
    return problems


def run_unicode(session, code_page):
    """The Unicode cases on one code page: what another program's ANSI read
    gives, and that the gate decides by exactly that."""
    desktop = session.desktop()
    reader = session.desktop()  # another program, reading as the gate does
    user = session.user()
    ran = [desktop.code_page, reader.code_page, user.helper.code_page]
    if ran != [code_page] * 3:
        return [f"the helpers ran with code pages {ran}, not {code_page}"]
    buttons = CODE_PAGES[code_page][1]
    problems = []
    for title, found_1252, found_932, reads in UNICODE_CASES:
        found = {1252: found_1252, 932: found_932}[code_page]
        label = brief(title)
        # Sent once as UTF-8 and once as escapes: the same title either way.
        numbers = [desktop.open_unicode("shown", title),
                   desktop.open_unicode("shown", title, escaped=True)]
        (length, text), escaped = [reader.read_title(desktop.handle(n)) for n in numbers]
        if escaped != (length, text):
            problems.append(f"{label}: sent as escapes reads {escaped[0]}, {brief(escaped[1])}; "
                            f"as UTF-8 {length}, {brief(text)}")
        if reads is not None and text != reads[code_page]:
            problems.append(f"{label}: reads {brief(text)} (length {length}), "
                            f"not {brief(reads[code_page])}")
        if (PHRASE in text) != found:
            problems.append(f"{label}: reads {brief(text)}, which "
                            f"{'holds' if PHRASE in text else 'does not hold'} the phrase")
        problems += gate_finds(session, user, found, label, buttons)
        for number in numbers:
            desktop.close(number)
    return problems


def main(argv):
    if argv[1:] == ["--list"]:
        print(";".join(["titles", *(f"unicode_cp{cp}" for cp in CODE_PAGES), *SCENARIOS]))
        return 0
    arch = "win32"
    if argv[1:2] == ["--arch"] and len(argv) > 2:
        arch = argv[2]
        argv = argv[:1] + argv[3:]
    if len(argv) != 3 or arch not in winedesk.ARCH_BITS:
        print(__doc__)
        return 2
    name, build_dir = argv[1], Path(argv[2]).resolve()
    prefix = build_dir / "e2e" / ("prefix64" if arch == "win64" else "prefix")
    kind = "e2e64" if arch == "win64" else "e2e"
    winedesk.bounded(600 if name == "prefix" else 240)
    try:
        if name == "prefix":
            xvfb = winedesk.Xvfb()
            try:
                winedesk.create_prefix(prefix, xvfb.display, arch=arch)
            finally:
                xvfb.stop()
            print(f"Wine prefix ready: {prefix}")
            return 0
        if not (prefix / "system.reg").exists():
            raise Failure(f"no Wine prefix at {prefix}; run the {kind}.prefix test first")
        code_page = int(name[len("unicode_cp"):]) if name.startswith("unicode_cp") else None
        locale = CODE_PAGES[code_page][0] if code_page else None
        with winedesk.Session(prefix, build_dir, arch, locale) as session:
            if name == "titles":
                problems = run_titles(session)
            elif code_page is not None:
                problems = run_unicode(session, code_page)
            else:
                problems = run_dialogue(session, SCENARIOS[name])
    except Failure as failure:
        problems = [str(failure)]
    for problem in problems:
        print("FAIL", problem)
    if not problems:
        print("ok", name)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
