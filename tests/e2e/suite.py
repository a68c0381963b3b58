"""End-to-end tests: the shipped devstudio-gate.exe under Wine, on a private
virtual desktop where our helpers open titled windows and answer its boxes,
in each of the tests' two prefixes (in the 64-bit one the 32-bit gate runs
under WoW64 and the helpers are 64-bit programs). What the gate did is read
from Wine's relay log of its calls; what the user saw, from the boxes on
screen. The table of cases is CASES, at the end."""
import shutil

from harness.dialogues import CODE_PAGES, SCENARIOS, check_box, common_controls, run_dialogue
from harness.helpers import Session, helper_exe
from harness.relay import LoggedRun
from harness.run import BOTH, Case, Failure, run
from harness.texts import DEVSTUDIO, PROJECT_TITLE
from harness.wine import windows_path

ERROR_INSTALL_USEREXIT = 1602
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
    if found_first:
        problems += [f"{label}: {p}" for p in common_controls(gate.log)]
    calls = gate.log.summary()
    want = "scan(yes) warn>2" if found else "scan(no) scan(no)"
    if status != 0 or calls != want:
        problems.append(f"{label}: calls {calls!r}, exit status {status}; want {want!r}, 0")
    return problems


def run_titles(session):
    desktop = session.open_windows()
    user = session.answer_box()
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
    desktop = session.open_windows()
    reader = session.open_windows()  # another program, reading as the gate does
    user = session.answer_box()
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


# The check DLL asked by a program of its own (ask_check.exe, 32-bit as an
# installer that loads it is; check_dll_x64: the 64-bit DLL by a 64-bit
# build of it, in the 64-bit prefix), in turn, as Developer Studio's window is
# opened and closed. Columns: what the user does first (open SHOW, close,
# none); whether IsDevStudioOpen must answer non-zero then, and
# StopIfDevStudioOpen stop the installation (ERROR_INSTALL_USEREXIT).
CHECK_DLL_STEPS = [
    ("none", False),
    ("open shown", True),
    ("close", False),
    ("open hidden", True),
    ("close", False),
    ("open minimized", True),
    ("close", False),
    ("open hung", True),  # a program that has stopped responding: found at once
]
# The caller has not loaded msi.dll, and a msi.dll is planted beside it
# (planted.dll, which leaves a marker when loaded): StopIfDevStudioOpen
# must use msi.dll only where its process has it already, and never search
# for it. Wine takes a planted DLL before its own only when told to, as
# Windows takes any DLL that is not a KnownDLL.
PLANTED_MSI = "msi=n,b"
MARKER = "msi.dll.loaded"  # what planted.dll leaves beside itself


def ask_check(session, caller, dll):
    """What the caller, ask_check.exe, prints when it asks dll (a path as
    Wine shows it, or a name to search for) now."""
    env = dict(session.env, WINEDEBUG="-all",
               WINEDLLOVERRIDES=session.env["WINEDLLOVERRIDES"] + ";" + PLANTED_MSI)
    result = run(["wine", caller, dll], env=env, timeout=60, check=False)
    return result.stdout.strip()


def run_check_dll(session, bits, folder):
    """The check DLL of bits asked, from a copy of ask_check.exe of bits in
    folder, as CHECK_DLL_STEPS go."""
    caller = shutil.copy(helper_exe(session.build_dir, "ask_check.exe", bits), folder)
    shutil.copy(helper_exe(session.build_dir, "planted.dll", bits), folder / "msi.dll")
    dll = session.build_dir / ("devstudio-check-x64.dll" if bits == 64 else "devstudio-check.dll")
    marker = folder / MARKER
    # Control: loaded by name from there, the planted one is taken.
    said = ask_check(session, caller, "msi.dll")
    if not marker.is_file():
        return [f"ask_check loading msi.dll by name said {said!r} and left no {MARKER}: "
                f"this test cannot see msi.dll taken from beside the caller"]
    marker.unlink()

    desktop = session.open_windows()
    problems = []
    # A 32-bit caller in the 64-bit prefix runs under WoW64.
    wow64 = 1 if session.bits == 64 and bits == 32 else 0
    window = None
    for step, open_now in CHECK_DLL_STEPS:
        if step.startswith("open "):
            window = desktop.open(step.split()[1], PROJECT_TITLE)
        elif step == "close":
            desktop.close(window)
        want = (f"bits={bits} wow64={wow64} open={int(open_now)} "
                f"stop={ERROR_INSTALL_USEREXIT if open_now else 0} msi=0")
        got = ask_check(session, caller, windows_path(dll))
        if got != want:
            problems.append(f"after {step}: ask_check says {got!r}, want {want!r}")
        if marker.is_file():
            problems.append(f"after {step}: the msi.dll planted beside the caller was loaded "
                            f"({MARKER} names {marker.read_bytes().decode('latin-1')!r})")
            marker.unlink()
    return problems


# The gate started by in_station.exe on a desktop of a window station, with
# Developer Studio's window open there; in_station closes any box of the
# gate's that comes up there, as Cancel. Columns: the station as in_station
# names it; what in_station must report: the station's name and flags as Wine
# gives them (its own, WinSta0, is visible in either case); the gate's calls,
# from the relay log.
STATION_CASES = {
    # A station of its own, which no one can see: the gate ends at once with
    # 0, having neither scanned nor shown a box.
    "hidden": ("station name=GateHidden flags=0x0", "ended=1 status=0 boxes=0", ""),
    # The control: the same in the visible one, where the warning comes up.
    "visible": ("station name=WinSta0 flags=0x1", "ended=1 status=0 boxes=1", "scan(yes) warn>2"),
}
STATION_SECONDS = 30  # the gate's time to end, after which in_station ends it


def run_station(session, how, folder):
    station, outcome, calls = STATION_CASES[how]
    report = folder / "station.txt"
    command = [str(helper_exe(session.build_dir, "in_station.exe")), windows_path(report), how,
               str(STATION_SECONDS), windows_path(session.gate_exe)]
    helper = LoggedRun(command, session.env, "in_station", "-all,err+all,+relay,+loaddll",
                       program=session.gate_exe.name)
    status = helper.wait(STATION_SECONDS + 60)
    said = report.read_text().splitlines() if report.is_file() else []
    print(f"in_station {how}: {said}")  # what Wine reports for the stations
    want = ["winsta0 flags=0x1", station, outcome]
    problems = []
    if status != 0 or said != want:
        problems.append(f"in_station ended with {status} and reported {said}, want 0 and {want}; "
                        f"{helper.log.state()}")
    if not any(path.lower().endswith("\\" + session.gate_exe.name) for path in helper.log.loaded):
        problems.append(f"the gate was not started: {helper.log.state()}")
    if helper.log.summary() != calls:
        problems.append(f"the gate's calls {helper.log.summary()!r}, want {calls!r}")
    return problems


def in_session(test, *args, locale=None, work=False):
    """A case that runs test(session, *args) in a session of its own; with
    work, its work folder is the last argument."""
    def case(context):
        with Session.of(context, locale) as session:
            return test(session, *args, *([context.work] if work else []))
    return case


# The cases: every title at once, the Unicode titles on each code page, each
# dialogue scenario, the check DLL (the 64-bit one in the 64-bit prefix
# alone), the gate in a window station that is not visible and in the
# visible one; each in both prefixes.
CASES = [
    Case("titles", in_session(run_titles), arches=BOTH),
    *(Case(f"unicode_cp{cp}", in_session(run_unicode, cp, locale=CODE_PAGES[cp][0]), arches=BOTH)
      for cp in CODE_PAGES),
    *(Case(name, in_session(run_dialogue, scenario), arches=BOTH)
      for name, scenario in SCENARIOS.items()),
    Case("check_dll", in_session(run_check_dll, 32, work=True), arches=BOTH),
    Case("check_dll_x64", in_session(run_check_dll, 64, work=True), arches=("win64",)),
    *(Case(f"station_{how}", in_session(run_station, how, work=True), arches=BOTH)
      for how in STATION_CASES),
]
