"""The example installers deployed as a service deploys them: started by
in_station.exe on a window station of its own that is not visible (as
SYSTEM's in session 0 is), in each engine's quiet mode, while the user's
desktop (WinSta0's, where open_windows plays the user's programs) shows
Developer Studio's window or not. The check looks there through its probe,
started as the session's user; the install stops with the engine's
still-open status and nothing installed, or installs. Also: the probe that
cannot start (rundll32 taken out of the prefix), which stops the install as
a check that cannot run does, with the reason in the engine's log; and the
gate asked to run as the user (DEVSTUDIOGATEASKUSER), whose box comes up on
the user's desktop: Cancel stops, OK with Developer Studio closed installs,
and an installer ended while the box is up takes the box with it.

The same installers in the same quiet modes run from the user's own station
in the installers suite, unchanged.
"""
import os
import subprocess
import threading
import time

from harness import installs, wine
from harness.dialogues import box_kind, check_box
from harness.helpers import Session, helper_exe
from harness.run import BOTH, Case, Failure, built_file
from harness.texts import PROJECT_TITLE
from harness.wine import windows_path

# Each engine's quiet mode, the command line of its installer (INSTALLER
# stands for its path), and the option that turns on asking the user.
# NSIS takes options after its own; msiexec public properties; Inno Setup
# its /NAME=VALUE parameters.
QUIET = {
    # engine   the installer's command line                              asks the user
    "nsis": (["INSTALLER", "/S"],                                        "/DEVSTUDIOGATEASKUSER=1"),
    "nsis_oninit": (["INSTALLER", "/S"],                                 "/DEVSTUDIOGATEASKUSER=1"),
    "msi": (["msiexec", "/i", "INSTALLER", "/qn", "/l*v", "LOG"],       "DEVSTUDIOGATEASKUSER=1"),
    "inno": (["INSTALLER", "/VERYSILENT", "/SUPPRESSMSGBOXES", "/LOG=LOG"],
             "/DEVSTUDIOGATEASKUSER=1"),
}
# The still-open status and the could-not-look status of each.
STATUS = {"nsis": (2, 1603), "nsis_oninit": (2, 1603), "msi": (1602, 1603), "inno": (7, 7)}
# What each engine's log holds where the probe could not start (None: the
# engine writes no log in its quiet mode: NSIS's DetailPrint goes to its
# details list, which /S does not show; its box says the same, below).
NOT_LOOKED = "session 1: the probe did not start (CreateProcessAsUserW: error 2)"
LOGGED = {"nsis": None, "nsis_oninit": None, "msi": "DevStudioCheck: " + NOT_LOOKED,
          "inno": "The check for Microsoft Developer Studio could not look: " + NOT_LOOKED}
# NSIS's box then, where it shows one: in .onInit, with no /S.
NSIS_NOT_LOOKED_BOX = (f"other box: The check for Microsoft Developer Studio could not run "
                       f"({NOT_LOOKED}), so Velmoric was not installed.")
# in_station's time for the install, after which it ends it; a bound, many
# times what an install takes.
SECONDS = 150


def expanded(session, built, args, folder):
    """A command line of QUIET's or AUTHORS' with the installer built as
    built in the place of INSTALLER, and a log in folder in that of LOG."""
    installer = windows_path(built_file(session.build_dir, built))
    log = windows_path(folder / "install.log")
    return [installer if a == "INSTALLER" else log if a == "LOG" else a.replace("=LOG", "=" + log)
            for a in args]


def command_line(session, engine, folder, ask=False):
    args, asking = QUIET[engine]
    return expanded(session, engine, args, folder) + ([asking] if ask else [])


def in_station(session, folder, how, command):
    """Runs command by in_station.exe (how: apart or apart-kill); its
    report's last lines; what the command printed."""
    report = folder / "station.txt"
    process = wine.popen(["wine", str(helper_exe(session.build_dir, "in_station.exe")),
                          windows_path(report), how, str(SECONDS), *command],
                         dict(session.env, WINEDEBUG=os.environ.get("DBG", "-all,err+all")), stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        printed, _ = process.communicate(timeout=SECONDS + 60)
    except subprocess.TimeoutExpired:
        process.kill()
        printed, _ = process.communicate()
        raise Failure(f"in_station did not end; it printed {printed[-2000:]!r}")
    printed = printed.decode("latin-1")
    said = report.read_text().splitlines() if report.is_file() else []
    print(f"in_station {how} {' '.join(command)}: {said}")
    if process.returncode != 0 or len(said) < 3:
        raise Failure(f"in_station ended with {process.returncode}, reporting {said}, "
                      f"printing {printed[-2000:]!r}")
    return said[2:], printed


def in_station_meanwhile(session, folder, how, command):
    """in_station (as in_station above) on a thread of its own, while the
    case answers the box on the user's desktop; the function it returns
    waits for it and gives its report's last lines."""
    outcome = {}
    runner = threading.Thread(target=lambda: outcome.update(
        result=in_station(session, folder, how, command)))
    runner.start()

    def said():
        runner.join(SECONDS + 90)
        if "result" not in outcome:
            raise Failure("in_station did not report")
        return outcome["result"][0]
    return said


def ended_with(said):
    """The installer's exit status from in_station's report, or a Failure."""
    fields = dict(part.split("=", 1) for part in said[0].split())
    if fields["ended"] != "1":
        raise Failure(f"the installer did not end within {SECONDS} s: {said}")
    return int(fields["status"])


def quiet_case(engine, studio):
    """The install from a hidden station, Developer Studio open on the
    user's desktop or not."""
    def case(context):
        with Session.of(context) as session:
            files = installs.Prefix(session.prefix, context.exe)
            desktop = session.open_windows()
            mentions = files.registry_mentions(session)
            if studio:
                desktop.open("shown", PROJECT_TITLE)
            folder = context.work
            said, _ = in_station(session, folder, "apart", command_line(session, engine, folder))
            status = ended_with(said)
            want = STATUS[engine][0] if studio else 0
            problems = []
            if status != want:
                problems.append(f"exit status {status}, want {want}")
            if studio:
                problems += installs.nothing_installed(session, files, mentions)
            elif len(files.payloads()) != 1:
                problems.append(f"installed payloads {files.payloads()}, want one")
            if files.left_behind():
                problems.append(f"copies of the gate or the check left: {files.left_behind()}")
            return problems
    return case


def look_case(studio):
    """The check DLL's look (LookForDevStudio, by ask_check) from a hidden
    station, Developer Studio open on the user's desktop or not: in the
    64-bit prefix the 64-bit DLL, by the 64-bit ask_check, whose probe is
    the 64-bit rundll32."""
    def case(context):
        with Session.of(context) as session:
            desktop = session.open_windows()
            if studio:
                desktop.open("shown", PROJECT_TITLE)
            dll = session.build_dir / ("devstudio-check-x64.dll" if session.bits == 64
                                       else "devstudio-check.dll")
            caller = helper_exe(session.build_dir, "ask_check.exe", session.bits)
            said, printed = in_station(session, context.work, "apart",
                                       [windows_path(caller), windows_path(dll), "look"])
            want = f"look={1 if studio else 0} reason="
            return [] if want in printed else [f"ask_check printed {printed!r}, want {want!r}"]
    return case


def unstarted_case(engine, shown=False):
    """The install from a hidden station with no rundll32 in the prefix, so
    that the probe cannot start: it stops as a check that cannot run stops
    it, and its log says which session and why. With shown, not in its quiet
    mode (NSIS's .onInit form, whose box says why)."""
    def case(context):
        with Session.of(context) as session:
            files = installs.Prefix(session.prefix, context.exe)
            desktop = session.open_windows()
            mentions = files.registry_mentions(session)
            desktop.open("shown", PROJECT_TITLE)
            windows = session.prefix / "drive_c" / "windows"
            for folder in ("system32", "syswow64"):
                (windows / folder / "rundll32.exe").unlink(missing_ok=True)
            folder = context.work
            command = command_line(session, engine, folder)
            said, _ = in_station(session, folder, "apart", command[:1] if shown else command)
            status = ended_with(said)
            want = STATUS[engine][1]
            problems = []
            if status != want:
                problems.append(f"exit status {status}, want {want}")
            boxes = [line for line in said[1:] if line.startswith("other box: ")]
            if boxes != ([NSIS_NOT_LOOKED_BOX] if shown else []):
                problems.append(f"the installer's boxes: {boxes}, want "
                                f"{[NSIS_NOT_LOOKED_BOX] if shown else []}")
            log = folder / "install.log"
            text = log.read_bytes().decode("utf-16" if log.read_bytes()[:2] == b"\xff\xfe"
                                           else "latin-1") if log.is_file() else ""
            if LOGGED[engine] is not None and LOGGED[engine] not in text:
                problems.append(f"the log does not hold {LOGGED[engine]!r}: {text[-1500:]!r}")
            problems += installs.nothing_installed(session, files, mentions)
            return problems
    return case


# Asking the user (the engine's option on its command line): what the user
# does with the gate's box on their desktop, and how the install then ends.
# Columns: the answer (cancel: Developer Studio left open; ok: closed
# first, then OK; kill: the installer ended by in_station while the box is
# up; limit: no answer, and the engine's limit of one minute ends the gate);
# whether it installs.
ASK_CASES = {
    "cancel": False,
    "ok": True,
    "kill": False,
    "limit": False,
}
# Each engine's limit of a minute on its command line.
LIMIT = {"nsis": "/DEVSTUDIOGATEASKMINUTES=1", "nsis_oninit": "/DEVSTUDIOGATEASKMINUTES=1",
         "msi": "DEVSTUDIOGATEASKMINUTES=1", "inno": "/DEVSTUDIOGATEASKMINUTES=1"}
LIMIT_SECONDS = 60


def ask_case(engine, answer):
    """The install from a hidden station, asked to ask the user, with
    Developer Studio open on the user's desktop."""
    def case(context):
        with Session.of(context) as session:
            files = installs.Prefix(session.prefix, context.exe)
            desktop = session.open_windows()
            user = session.answer_box()
            mentions = files.registry_mentions(session)
            window = desktop.open("shown", PROJECT_TITLE)
            folder = context.work
            how = "apart-kill" if answer == "kill" else "apart"
            command = command_line(session, engine, folder, ask=True)
            if answer == "limit":
                command.append(LIMIT[engine])
            report = in_station_meanwhile(session, folder, how, command)
            problems = []
            # in_station ends the installer as soon as the box is up, which
            # it reports: a look of the user's could miss the box.
            if answer != "kill":
                box = user.look()
                problems += [f"the box on the user's desktop: {p}"
                             for p in check_box(box, box_kind(box), session.arch)]
                if box_kind(box) != "warn":
                    problems.append(f"the first box is the {box_kind(box)} box, want the warning")
            if answer == "ok":
                desktop.close(window)
                user.answer("ok")
            elif answer == "cancel":
                user.answer("cancel")
            elif answer == "limit":
                # Left up: once the limit is over the box goes, unanswered.
                user.state()  # the box whose going gone() waits for
                started = time.monotonic()
                if not user.gone(LIMIT_SECONDS + 60):
                    problems.append(f"the box was still up {LIMIT_SECONDS + 60} s after it "
                                    f"came, past the limit of {LIMIT_SECONDS} s")
                elif time.monotonic() - started < LIMIT_SECONDS - 15:
                    problems.append(f"the box went {time.monotonic() - started:.0f} s after it "
                                    f"came, before the limit of {LIMIT_SECONDS} s")
            said = report()
            if answer == "kill":
                if said[1:] != ["killed=1 gone=1"]:
                    problems.append(f"in_station reported {said}, want the box gone once the "
                                    f"installer was ended (killed=1 gone=1)")
                if user.showing(1) is not None:
                    problems.append("a box of the gate's is still up on the user's desktop")
            else:
                status = ended_with(said)
                want = 0 if ASK_CASES[answer] else STATUS[engine][0]
                if status != want:
                    problems.append(f"exit status {status}, want {want}")
            if ASK_CASES[answer]:
                if len(files.payloads()) != 1:
                    problems.append(f"installed payloads {files.payloads()}, want one")
            else:
                problems += installs.nothing_installed(session, files, mentions)
            if answer != "kill" and files.left_behind():
                problems.append(f"copies of the gate or the check left: {files.left_behind()}")
            return problems
    return case


# An author's build that has the users asked by default, for a minute at
# most (tests/installers: the header's defines, the include's variables,
# tests/installers/inno/ask-quiet.iss): built name, its quiet command line,
# its still-open status, and the administrator's option that turns the
# asking off again.
AUTHORS = {
    # built             command line                                          stop  off
    "nsis_ask_user": (["INSTALLER", "/S"],                                    2,    "/DEVSTUDIOGATEASKUSER=0"),
    "msi_ask_user": (["msiexec", "/i", "INSTALLER", "/qn"],                  1602, "DEVSTUDIOGATEASKUSER=0"),
    "inno_ask_quiet": (["INSTALLER", "/VERYSILENT", "/SUPPRESSMSGBOXES"],    7,    "/DEVSTUDIOGATEASKUSER=0"),
}


def author_case(built, off):
    """An author's build that asks by default, from a hidden station with
    Developer Studio open on the user's desktop: the box comes up there with
    no option given, and Cancel stops; with the administrator's option off,
    no box, and the check stops it at once."""
    def case(context):
        args, status_want, off_option = AUTHORS[built]
        with Session.of(context) as session:
            files = installs.Prefix(session.prefix, context.exe)
            desktop = session.open_windows()
            user = session.answer_box()
            mentions = files.registry_mentions(session)
            desktop.open("shown", PROJECT_TITLE)
            command = expanded(session, built, args, context.work)
            if off:
                command.append(off_option)
            report = in_station_meanwhile(session, context.work, "apart", command)
            problems = []
            if off:
                box = user.showing(10)
                if box is not None:
                    problems.append(f"a box of the gate's came up with {off_option}: {box}")
                    user.answer("cancel")
            else:
                box = user.look()
                if box_kind(box) != "warn":
                    problems.append(f"the first box is the {box_kind(box)} box, want the warning")
                user.answer("cancel")
            status = ended_with(report())
            if status != status_want:
                problems.append(f"exit status {status}, want {status_want}")
            problems += installs.nothing_installed(session, files, mentions)
            return problems
    return case


CASES = [
    *(Case(f"look.{'open' if studio else 'closed'}", look_case(studio), arches=BOTH)
      for studio in (True, False)),
    *(Case(f"{engine}.{'open' if studio else 'closed'}", quiet_case(engine, studio),
           arches=BOTH)
      for engine in QUIET for studio in (True, False)),
    *(Case(f"{engine}.unstarted", unstarted_case(engine), arches=BOTH) for engine in QUIET),
    Case("nsis_oninit.unstarted_shown", unstarted_case("nsis_oninit", shown=True), arches=BOTH),
    *(Case(f"{built}.{'off' if off else 'asks'}", author_case(built, off), arches=BOTH)
      for built in AUTHORS for off in (False, True)),
    *(Case(f"{engine}.ask_{answer}", ask_case(engine, answer), arches=BOTH,
           **({"seconds": 420} if answer == "limit" else {}))
      for engine in QUIET for answer in ASK_CASES),
]
