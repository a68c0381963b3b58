"""Tests of scripts/sign.sh and of the signed gate, with throwaway
certificates made by openssl in the build folder at test time.

The cases (CASES, at the end; each in a work folder of its own, kept with
the throwaway files only when it fails):

  ways    each way of naming the certificate, its password and the output;
          the refusals leave the file as it was; the password shows nowhere
  refusals  a timestamp that does not verify, a server out of reach, a key
          without its password or with a wrong one, a verify that fails
          though its lines read ok, a signed file without the timestamp
          asked for: each fails saying why, in osslsigncode's words where
          they are its, and nothing else, names the file it left alone (and,
          with -o, the output it did not write), and leaves no file or
          folder behind; run from a folder whose name holds the words that
          a message must not hold, which the message's paths may hold
  default   with no file named, the build's own file is signed (in a copy
          of the build folder's layout)
  terminal  at a terminal, a missing or wrong password fails at once, and
          sign.sh never waits for typing
  help    --help to standard output, with status 0; a wrong option fails
  readme  the signing examples of the docs, run as they are written
  tamper  a flipped byte in the signed file's code, data or signature fails
          verification; removing the signature gives back the built file
  wine    the signed copy runs a dialogue under Wine
  dll     the check DLL signed as the exe is, in place and to -o with a
          timestamp: each verifies, and without its signature is the built
          DLL; a flipped byte of its code fails verification
"""
import fcntl
import http.server
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import termios
import threading
import time
from pathlib import Path

from harness import dialogues
from harness.helpers import Session
from harness.run import Case, Failure, run
from harness.signing import OSSLSIGNCODE, Materials, signable, unsigned, verify
from harness.wine import test_prefix

try:
    import pefile
except ImportError:
    pefile = None


class TimestampServer:
    """An RFC 3161 timestamp server on 127.0.0.1: openssl ts answers each
    request with the throwaway timestamping certificate."""

    def __init__(self, materials):
        folder = materials.folder

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query, reply = folder / "ts.query", folder / "ts.reply"
                query.write_bytes(self.rfile.read(int(self.headers["Content-Length"])))
                answer = run(["openssl", "ts", "-reply", "-config", str(materials.tsa_config),
                              "-section", "tsa", "-queryfile", str(query),
                              "-signer", str(materials.tsa_cert),
                              "-inkey", str(materials.tsa_key), "-out", str(reply)],
                             check=False)
                body = reply.read_bytes() if answer.returncode == 0 else b""
                self.send_response(200 if body else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def recording_shim(folder):
    """A folder whose osslsigncode writes down the arguments and environment
    of each call, and what kind of file each -readpass names ("readpass:
    fifo" for a pipe), before it runs the real one."""
    shim = folder / "shim"
    shim.mkdir()
    log = folder / "osslsigncode-calls.log"
    script = shim / "osslsigncode"
    script.write_text("#!/bin/sh\n"
                      f"{{ echo \"args: $*\"; env; previous=\n"
                      "  for arg; do [ \"$previous\" != -readpass ] ||\n"
                      "    echo \"readpass: $(stat -L -c %F \"$arg\")\"; previous=$arg; done\n"
                      f"}} >> '{log}'\n"
                      f"exec '{OSSLSIGNCODE}' \"$@\"\n")
    script.chmod(0o755)
    return shim, log


def sign_env(extra=None, path_first=None):
    """This environment without the developer's own SIGN_* settings."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("SIGN_")}
    if path_first:
        env["PATH"] = f"{path_first}:{env['PATH']}"
    env.update(extra or {})
    return env


def sign(source_dir, args, env):
    return run(["bash", str(source_dir / "scripts/sign.sh"), *args], env=env, check=False)


# How sign.sh is told what to use. {name} stands for a throwaway file (see
# Materials), {exe} for a fresh copy of the gate, {out} for a file beside it,
# {new_out} for one in a folder not there yet, {tsa} for the local timestamp
# server. Columns: what; arguments;
# environment; whether it must sign; the file that must then be signed.
WAYS = [
    ("certificate and key as options, written to -o",
     ["--cert", "{cert}", "--key", "{key}", "--ca", "{cert}", "-o", "{out}", "{exe}"], {},
     True, "{out}"),
    ("certificate and key, written to -o in a folder not there yet",
     ["--cert", "{cert}", "--key", "{key}", "--ca", "{cert}", "-o", "{new_out}", "{exe}"], {},
     True, "{new_out}"),
    ("certificate and key from the environment, in place",
     ["{exe}"], {"SIGN_CERT": "{cert}", "SIGN_KEY": "{key}", "SIGN_CA": "{cert}"},
     True, "{exe}"),
    ("encrypted key, password in SIGN_PASSWORD",
     ["--cert", "{cert}", "--key", "{enc_key}", "--ca", "{cert}", "{exe}"],
     {"SIGN_PASSWORD": "{password}"}, True, "{exe}"),
    ("encrypted key, password in SIGN_PASSWORD, traced (SHELLOPTS as bash -x sets it)",
     ["--cert", "{cert}", "--key", "{enc_key}", "--ca", "{cert}", "{exe}"],
     {"SIGN_PASSWORD": "{password}", "SHELLOPTS": "xtrace"}, True, "{exe}"),
    ("PKCS#12, password from --pass-file",
     ["--pkcs12", "{p12}", "--pass-file", "{pass_file}", "--ca", "{cert}", "-o", "{out}",
      "{exe}"], {}, True, "{out}"),
    ("PKCS#12 and password file from the environment",
     ["{exe}"], {"SIGN_PKCS12": "{p12}", "SIGN_PASS_FILE": "{pass_file}", "SIGN_CA": "{cert}"},
     True, "{exe}"),
    ("PKCS#12, password in SIGN_PASSWORD, timestamped",
     ["--pkcs12", "{p12}", "-t", "{tsa}", "--tsa-ca", "{tsa_cert}", "--ca", "{cert}", "{exe}"],
     {"SIGN_PASSWORD": "{password}"}, True, "{exe}"),
    ("wrong password",
     ["--pkcs12", "{p12}", "--ca", "{cert}", "{exe}"],
     {"SIGN_PASSWORD": "not-{password}"}, False, None),
    ("encrypted key, no password",
     ["--cert", "{cert}", "--key", "{enc_key}", "--ca", "{cert}", "-o", "{out}", "{exe}"], {},
     False, None),
    ("verified against a CA that did not issue the certificate",
     ["--cert", "{cert}", "--key", "{key}", "--ca", "{stranger}", "{exe}"], {}, False, None),
    ("certificate without its key",
     ["--cert", "{cert}", "--ca", "{cert}", "{exe}"], {}, False, None),
]


def test_ways(exe, source_dir, build_dir, work):
    materials = Materials(work)
    server = TimestampServer(materials)
    shim, calls = recording_shim(work)
    built = exe.read_bytes()
    problems = []
    try:
        for number, (what, args, env, signs, signed_name) in enumerate(WAYS, 1):
            case = work / f"case{number}"
            case.mkdir()
            names = dict(vars(materials), exe=case / exe.name, out=case / "signed.exe",
                         new_out=case / "dist" / "new" / "signed.exe", tsa=server.url)
            fill = lambda text: text.format(**names)  # noqa: E731
            shutil.copy2(exe, names["exe"])
            calls.unlink(missing_ok=True)
            result = sign(source_dir, [fill(a) for a in args],
                          sign_env({k: fill(v) for k, v in env.items()}, shim))
            output = result.stdout + result.stderr
            said = f"{what}: exit status {result.returncode}; {output.strip()[-600:]!r}"
            if signs != (result.returncode == 0):
                problems.append(said)
                continue
            seen = calls.read_text() if calls.exists() else ""
            for place, text in (("its output", output),
                                ("osslsigncode's arguments or environment", seen)):
                if materials.password in text:
                    problems.append(f"{what}: the password shows in {place}")
            # SIGN_PASSWORD reaches osslsigncode through a pipe, never a file
            # on disk.
            handed = re.findall(r"^readpass: (.*)$", seen, re.M)
            if "SIGN_PASSWORD" in env and (not handed or set(handed) != {"fifo"}):
                problems.append(f"{what}: the password from SIGN_PASSWORD is handed to "
                                f"osslsigncode -readpass as {handed}, not through a pipe")
            leftovers = sorted(str(p.relative_to(case)) for p in case.rglob(".sign.*"))
            if leftovers:
                problems.append(f"{what}: left behind {leftovers}")
            if not signs:
                if names["exe"].read_bytes() != built:
                    problems.append(f"{what}: the file to sign was changed")
                if names["out"].exists():
                    problems.append(f"{what}: an output was written")
                continue
            signed = Path(fill(signed_name))
            ok, report = verify(signed, materials.cert, materials.tsa_cert)
            if not ok:
                problems.append(f"{what}: {signed.name} does not verify: {report[-600:]!r}")
            if "Message digest algorithm  : SHA256" not in report:
                problems.append(f"{what}: not signed with SHA-256: {report[:300]!r}")
            stamped = "Timestamp Server Signature verification: ok" in report
            if stamped != ("-t" in args):
                problems.append(f"{what}: timestamp {'present' if stamped else 'missing'}")
            if signed.stat().st_mode != exe.stat().st_mode:
                problems.append(f"{what}: mode {oct(signed.stat().st_mode)}, "
                                f"not {oct(exe.stat().st_mode)} as built")
            if signed != names["exe"] and names["exe"].read_bytes() != built:
                problems.append(f"{what}: the input was changed, though the output is -o")
            if unsigned(signed, case) != built:
                problems.append(f"{what}: without its signature it is not the built file")
    finally:
        server.stop()
    return problems


def on_terminal(command, env, seconds):
    """Runs command with a pseudo-terminal as its controlling terminal and
    its input and output, as at a user's prompt; (exit status, or None if
    it had not ended within seconds and was killed, what the terminal
    showed)."""
    master, slave = pty.openpty()
    process = subprocess.Popen(command, env=env, stdin=slave, stdout=slave, stderr=slave,
                               start_new_session=True,
                               preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    os.close(slave)
    shown = b""
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0 and select.select([master], [], [], left)[0]:
        try:
            data = os.read(master, 4096)
        except OSError:  # EIO: nothing has the terminal open any more
            data = b""
        if not data:
            break
        shown += data
    try:
        status = process.wait(max(deadline - time.monotonic(), 0.1))
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        status = None
    os.close(master)
    return status, shown.decode(errors="replace")


# At a terminal, keys that need a password and do not get the right one.
# Columns: what; arguments; environment (names as in WAYS).
TERMINAL_CASES = [
    ("encrypted key, no password",
     ["--cert", "{cert}", "--key", "{enc_key}", "--ca", "{cert}", "{exe}"], {}),
    ("encrypted key, wrong password",
     ["--cert", "{cert}", "--key", "{enc_key}", "--ca", "{cert}", "{exe}"],
     {"SIGN_PASSWORD": "not-{password}"}),
    ("PKCS#12, no password", ["--pkcs12", "{p12}", "--ca", "{cert}", "-o", "{out}", "{exe}"], {}),
    ("PKCS#12, wrong password from a file",
     ["--pkcs12", "{p12}", "--pass-file", "{wrong_pass_file}", "--ca", "{cert}", "{exe}"], {}),
]
FAILED_SIGNING = "sign.sh: osslsigncode could not sign"
# What OpenSSL asks when it has no password; sign.sh never lets it show.
PROMPT = "Enter PEM pass phrase"


def test_terminal(exe, source_dir, build_dir, work):
    materials = Materials(work)
    wrong = work / "wrong-password.txt"
    wrong.write_text("not-" + materials.password + "\n")
    built = exe.read_bytes()
    problems = []
    for number, (what, args, env) in enumerate(TERMINAL_CASES, 1):
        case = work / f"case{number}"
        case.mkdir()
        names = dict(vars(materials), exe=case / exe.name, out=case / "signed.exe",
                     wrong_pass_file=wrong)
        shutil.copy2(exe, names["exe"])
        status, shown = on_terminal(
            ["bash", str(source_dir / "scripts/sign.sh"), *[a.format(**names) for a in args]],
            sign_env({k: v.format(**names) for k, v in env.items()}), 30)
        if status is None:
            problems.append(f"{what}: still running after 30 s, waiting for typing? "
                            f"The terminal shows {shown[-300:]!r}")
        elif status == 0 or FAILED_SIGNING not in shown or \
                "password" not in shown.split(FAILED_SIGNING, 1)[1].lower():
            problems.append(f"{what}: exit status {status}, not a failure that says why: "
                            f"{shown[-600:]!r}")
        if PROMPT in shown:
            problems.append(f"{what}: the terminal shows {PROMPT!r}, though no one is asked: "
                            f"{shown[-600:]!r}")
        if names["exe"].read_bytes() != built or names["out"].exists():
            problems.append(f"{what}: the file to sign was changed, or an output written")
    return problems


# sign.sh's own options. Columns: arguments; exit status; whether the
# usage is on standard output (else on standard error); the other stream
# must stay empty.
HELP_CASES = [
    (["--help"], 0, True),
    (["-h"], 0, True),
    (["--no-such-option"], 2, False),
]


def test_help(exe, source_dir, build_dir, work):
    problems = []
    for args, want, on_stdout in HELP_CASES:
        result = sign(source_dir, args, sign_env())
        usage, other = (result.stdout, result.stderr) if on_stdout else \
            (result.stderr, result.stdout)
        if result.returncode != want or "Usage: scripts/sign.sh" not in usage or other:
            problems.append(f"{args}: exit status {result.returncode} (want {want}); "
                            f"stdout {result.stdout[:120]!r}; stderr {result.stderr[:120]!r}; "
                            f"want the usage on {'stdout' if on_stdout else 'stderr'} only")
    return problems


def closed_port():
    """A local TCP port that nothing listens on (taken and given back)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# A stand-in osslsigncode whose verify ends with 1 though every line it
# prints reads ok: the real one's lines, then a failing status.
FAILING_VERIFY = ("#!/bin/sh\n"
                  "if [ \"$1\" = verify ]; then '{real}' \"$@\"; exit 1; fi\n"
                  "exec '{real}' \"$@\"\n")
# A stand-in osslsigncode that signs without the timestamp asked for: the
# real one, its -ts and the URL after it left out.
DROPPED_TIMESTAMP = ("#!/bin/sh\n"
                     "first=yes skip=\n"
                     "for arg do\n"
                     "    if [ -n \"$first\" ]; then set --; first=; fi\n"
                     "    if [ -n \"$skip\" ]; then skip=; continue; fi\n"
                     "    if [ \"$arg\" = -ts ]; then skip=yes; continue; fi\n"
                     "    set -- \"$@\" \"$arg\"\n"
                     "done\n"
                     "exec '{real}' \"$@\"\n")

# Signing that must fail, and what sign.sh must then say and not say ({name}
# as in WAYS; {closed} is a local URL that nothing answers). A failure that
# is not about a password names none, and each names only what failed.
# osslsigncode's words for a server out of reach differ between its
# versions (libcurl's in 2.5, OpenSSL's later), so only their place in the
# message is checked. Columns: what; arguments; environment; the
# osslsigncode on PATH (None for the real one); text the failure must hold;
# texts it must not hold. osslsigncode's own words for a key without its
# password hold "(Wrong password?)" too.
REFUSALS = [
    ("timestamp checked against a CA that did not issue it",
     ["--cert", "{cert}", "--key", "{key}", "--ca", "{cert}", "-t", "{tsa}",
      "--tsa-ca", "{stranger}", "{exe}"], {}, None,
     "the timestamp does not verify against {stranger}", ("password", "the signature")),
    ("timestamp checked against the system's CAs, which do not know it",
     ["--cert", "{cert}", "--key", "{key}", "--ca", "{cert}", "-t", "{tsa}", "{exe}"], {}, None,
     "the timestamp does not verify against the system CA certificates",
     ("password", "the signature")),
    ("timestamp server out of reach",
     ["--cert", "{cert}", "--key", "{key}", "--ca", "{cert}", "-t", "{closed}", "{exe}"], {},
     None, "osslsigncode said:\n", ("password", "does not verify")),
    ("signature checked against a CA that did not issue it, to -o in a new folder",
     ["--cert", "{cert}", "--key", "{key}", "--ca", "{stranger}", "-o", "{new_out}", "{exe}"],
     {}, None, "the signature does not verify against {stranger}", ("password", "timestamp")),
    ("timestamp that does not verify, to -o in a new folder",
     ["--cert", "{cert}", "--key", "{key}", "--ca", "{cert}", "-t", "{tsa}",
      "--tsa-ca", "{stranger}", "-o", "{new_out}", "{exe}"], {}, None,
     "the timestamp does not verify against {stranger}", ("password", "the signature")),
    ("verify ends with 1, its lines reading ok",
     ["--cert", "{cert}", "--key", "{key}", "--ca", "{cert}", "{exe}"], {}, FAILING_VERIFY,
     "osslsigncode verify failed", ("password", "does not verify")),
    ("timestamp asked for, the signed file holding none",
     ["--cert", "{cert}", "--key", "{key}", "--ca", "{cert}", "-t", "{tsa}",
      "--tsa-ca", "{tsa_cert}", "{exe}"], {}, DROPPED_TIMESTAMP,
     "the signed file holds no timestamp", ("password", "does not verify")),
    ("timestamp asked for, none in the file, to -o in a new folder",
     ["--cert", "{cert}", "--key", "{key}", "--ca", "{cert}", "-t", "{tsa}",
      "--tsa-ca", "{tsa_cert}", "-o", "{new_out}", "{exe}"], {}, DROPPED_TIMESTAMP,
     "the signed file holds no timestamp", ("password", "does not verify")),
    ("encrypted key, no password",
     ["--cert", "{cert}", "--key", "{enc_key}", "--ca", "{cert}", "{exe}"], {}, None,
     "no password was given", ("does not verify",)),
    ("encrypted key, wrong password",
     ["--cert", "{cert}", "--key", "{enc_key}", "--ca", "{cert}", "{exe}"],
     {"SIGN_PASSWORD": "not-{password}"}, None,
     "(Wrong password?)", ("no password was given", "does not verify")),
]


# The folder the refusals run in, as a checkout's path may be named: it holds
# words that the messages must not say, and the messages name paths in it.
REFUSALS_FOLDER = "checkout-of-password-and-timestamp"


def without_paths(message, paths):
    """message with each of paths (longest first) taken out of it."""
    for path in sorted(paths, key=len, reverse=True):
        message = message.replace(path, "<path>")
    return message


def test_refusals(exe, source_dir, build_dir, work):
    work = work / REFUSALS_FOLDER
    work.mkdir()
    materials = Materials(work)
    server = TimestampServer(materials)
    built = exe.read_bytes()
    problems = []
    try:
        for number, (what, args, env, stand_in, says, not_says) in enumerate(REFUSALS, 1):
            case = work / f"case{number}"
            case.mkdir()
            names = dict(vars(materials), exe=case / exe.name,
                         new_out=case / "dist" / "new" / "signed.exe", tsa=server.url,
                         closed=f"http://127.0.0.1:{closed_port()}/")
            fill = lambda text: text.format(**names)  # noqa: E731
            shutil.copy2(exe, names["exe"])
            path_first = None
            if stand_in:
                path_first = work / f"stand-in{number}"
                path_first.mkdir()
                script = path_first / "osslsigncode"
                script.write_text(stand_in.format(real=OSSLSIGNCODE))
                script.chmod(0o755)
            result = sign(source_dir, [fill(a) for a in args],
                          sign_env({k: fill(v) for k, v in env.items()}, path_first))
            output = result.stdout + result.stderr
            said = f"{what}: exit status {result.returncode}; {output.strip()[-800:]!r}"
            # sign.sh's own message, from its first line to the end.
            message = result.stderr[result.stderr.find("sign.sh:"):] \
                if "sign.sh:" in result.stderr else ""
            if result.returncode == 0 or fill(says) not in message:
                problems.append(f"{said}; want a failure whose message says {fill(says)!r}")
            # What it says, not what the folders it names are called.
            bare = without_paths(message, {str(work), *(str(v) for v in names.values()
                                                         if isinstance(v, Path))})
            wrong = [text for text in not_says if text.lower() in bare.lower()]
            if wrong:
                problems.append(f"{what}: the failure says {wrong[0]!r}: {message[-400:]!r}")
            # The file it left alone, and with -o the output it did not write.
            out = names["new_out"] if "{new_out}" in args else None
            left_alone = f"{names['exe']} is left as it was" + (
                f", and nothing is written to {out}" if out else "")
            if left_alone not in message:
                problems.append(f"{what}: the failure does not say {left_alone!r}: "
                                f"{message[-400:]!r}")
            if out is None and "written to" in bare:
                problems.append(f"{what}: signing in place, the failure speaks of a file "
                                f"written to: {message[-400:]!r}")
            if PROMPT in output:
                problems.append(f"{what}: the output shows {PROMPT!r}")
            if names["exe"].read_bytes() != built:
                problems.append(f"{what}: the file to sign was changed")
            left = sorted(str(p.relative_to(case)) for p in case.rglob("*")
                          if p != names["exe"])
            if left:
                problems.append(f"{what}: left behind {left}")
    finally:
        server.stop()
    return problems


def test_default(exe, source_dir, build_dir, work):
    materials = Materials(work)
    # sign.sh finds the build folder beside its own: a copy of it in a
    # layout of its own here, so that the build's file stays as it is. A
    # copy, not a link: through a link to scripts/ the script would find
    # the real build folder.
    layout = work / "checkout"
    (layout / "scripts").mkdir(parents=True)
    shutil.copy2(source_dir / "scripts" / "sign.sh", layout / "scripts" / "sign.sh")
    target = layout / "build" / "windows-x86" / exe.name
    target.parent.mkdir(parents=True)
    shutil.copy2(exe, target)
    built = exe.read_bytes()
    # From another folder: the default is the script's build folder, not
    # the current one's.
    result = subprocess.run(
        ["bash", str(layout / "scripts" / "sign.sh"), "--cert", str(materials.cert),
         "--key", str(materials.key), "--ca", str(materials.cert)],
        cwd=work, env=sign_env(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=60, start_new_session=True)
    problems = []
    if result.returncode != 0:
        problems.append(f"sign.sh with no file named: exit status {result.returncode}; "
                        f"{(result.stdout + result.stderr)[-600:]!r}")
    ok, report = verify(target, materials.cert)
    if not ok:
        problems.append(f"build/windows-x86/{exe.name} of the layout is not signed: "
                        f"{report[-400:]!r}")
    elif unsigned(target, work) != built:
        problems.append(f"the signed build/windows-x86/{exe.name} is not the built file "
                        f"without its signature")
    if exe.read_bytes() != built:
        problems.append(f"the build's own {exe} was changed")
    return problems


# The docs' examples of signing: each code block of their section, run
# word for word by bash in a folder of its own, laid out as a checkout with
# the product preset's build, as the examples expect: scripts/ (the real
# one), build/windows-x86-product/devstudio-gate.exe (a copy of the gate), and the throwaway files under the names the examples
# use, with HOME there too. The one word replaced is the timestamp server's
# URL, by the local server's; the CA files that the throwaway certificates
# verify against come from the environment (SIGN_CA, SIGN_TSA_CA), and the
# password, where a block reads it, on standard input.
README_SECTION = re.compile(r"^#+ Signing the gate$", re.M)
README_URL = "http://timestamp.example.com/"
# The build folder the examples sign from: the product preset's, which a
# checkout gives (the tests' own build, windows-x86, is not what a release
# ships).
README_BUILD = "windows-x86-product"
README_FILES = {"codesign.p12": "p12", "codesign.pem": "cert", "codesign.key": "enc_key",
                ".codesign-password": "pass_file"}
LEFT_IN_SHELL = "the password is left in the shell"


def readme_blocks(source_dir):
    # The section stands in the README or in one of docs/*.md.
    found = [match for doc in [source_dir / "README.md", *sorted((source_dir / "docs").glob("*.md"))]
             for match in [README_SECTION.search(doc.read_text())] if match]
    if len(found) != 1:
        raise Failure(f"README.md and docs/*.md have {len(found)} sections "
                      f"{README_SECTION.pattern!r}, not 1")
    text = found[0].string
    section = re.split(r"\n#+ ", text[found[0].end():], maxsplit=1)[0]
    blocks = []
    for chunk in re.split(r"\n\s*\n", section):
        lines = chunk.strip("\n").split("\n")
        if all(line.startswith("    ") for line in lines):
            blocks.append("\n".join(line[4:] for line in lines))
    if not blocks or not all("scripts/sign.sh" in block for block in blocks):
        raise Failure(f"the README's signing section has no examples that run sign.sh: {blocks}")
    return blocks


def test_readme(exe, source_dir, build_dir, work):
    materials = Materials(work)
    server = TimestampServer(materials)
    built = exe.read_bytes()
    problems = []
    try:
        for number, block in enumerate(readme_blocks(source_dir), 1):
            what = f"signing example {number} ({block.splitlines()[0]!r})"
            case = work / f"example{number}"
            built_in = case / "build" / README_BUILD
            built_in.mkdir(parents=True)
            (case / "scripts").symlink_to(source_dir / "scripts")
            shutil.copy2(exe, built_in / exe.name)
            for name, material in README_FILES.items():
                shutil.copy2(getattr(materials, material), case / name)
            # After the block, in the same shell: what it left there.
            script = (f"set -e\n{block.replace(README_URL, server.url)}\n"
                      f"if [[ -v SIGN_PASSWORD ]]; then echo '{LEFT_IN_SHELL}'; fi\n")
            result = subprocess.run(
                ["bash", "-c", script], cwd=case, input=materials.password + "\n",
                env=sign_env({"HOME": str(case), "SIGN_CA": str(materials.cert),
                              "SIGN_TSA_CA": str(materials.tsa_cert)}),
                capture_output=True, text=True, timeout=60, start_new_session=True)
            output = result.stdout + result.stderr
            if result.returncode != 0 or LEFT_IN_SHELL in output:
                problems.append(f"{what}: exit status {result.returncode}; {output[-600:]!r}")
            if materials.password in output:
                problems.append(f"{what}: the password shows in the output")
            changed = [p for p in case.rglob(exe.name) if p.read_bytes() != built]
            if len(changed) != 1:
                problems.append(f"{what}: signed {[str(p.relative_to(case)) for p in changed]}, "
                                f"want one file")
                continue
            ok, report = verify(changed[0], materials.cert, materials.tsa_cert)
            if not ok or "Timestamp Server Signature verification: ok" not in report:
                problems.append(f"{what}: {changed[0].relative_to(case)} does not verify with "
                                f"a timestamp: {report[-600:]!r}")
    finally:
        server.stop()
    return problems


def section_offset(pe, name, ahead=0):
    section = next(s for s in pe.sections if s.Name.rstrip(b"\0") == name)
    return section.PointerToRawData + ahead


def test_tamper(exe, source_dir, build_dir, work):
    if pefile is None:
        raise Failure(f"python3-pefile is not importable from {sys.executable}")
    materials = Materials(work)
    signed = work / "signed.exe"
    result = sign(source_dir, ["--cert", str(materials.cert), "--key", str(materials.key),
                               "--ca", str(materials.cert), "-o", str(signed), str(exe)],
                  sign_env())
    if result.returncode != 0:
        raise Failure(f"sign.sh failed: {result.stdout + result.stderr}")
    data = signed.read_bytes()
    pe = pefile.PE(data=data)
    security = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    problems = []
    ok, report = verify(signed, materials.cert)
    if not ok:
        problems.append(f"the signed file itself does not verify: {report[-600:]!r}")
    # Where a byte is flipped: what it is, and its offset in the file.
    flips = [
        ("the code, first byte of .text", section_offset(pe, b".text")),
        ("the code, amid .text", section_offset(pe, b".text", 0x400)),
        ("a box's text in .rdata", data.index(b"please close Microsoft Developer Studio")),
        ("an imported name in .idata", data.index(b"MessageBoxA")),
        ("the manifest's execution level in .rsrc", data.index(b"asInvoker")),
        ("the version in .rsrc", data.index("OriginalFilename".encode("utf-16-le"))),
        ("the header's subsystem", pe.DOS_HEADER.e_lfanew + 24 + 68),
        ("the signature's own bytes", security.VirtualAddress + security.Size - 64),
    ]
    for what, offset in flips:
        tampered = work / f"flipped-{offset:x}.exe"
        changed = bytearray(data)
        changed[offset] ^= 0xFF
        tampered.write_bytes(changed)
        ok, report = verify(tampered, materials.cert)
        if ok:
            problems.append(f"a flipped byte at {offset:#x} ({what}) still verifies")
    if unsigned(signed, work) != exe.read_bytes():
        problems.append("removing the signature does not give back the built file")
    return problems


def test_wine(exe, source_dir, build_dir, work):
    materials = Materials(work)
    signed = work / exe.name
    result = sign(source_dir, ["--cert", str(materials.cert), "--key", str(materials.key),
                               "--ca", str(materials.cert), "-o", str(signed), str(exe)],
                  sign_env())
    if result.returncode != 0 or signed.read_bytes() == exe.read_bytes():
        raise Failure(f"sign.sh did not sign: {result.stdout + result.stderr}")
    # Developer Studio open, closed while the warning box is up, then OK.
    with Session(test_prefix(build_dir), build_dir, gate_exe=signed) as session:
        return dialogues.run_dialogue(session, dialogues.SCENARIOS["closed_then_ok"])


# The check DLL signed; columns: what; arguments ({dll} a fresh copy of the
# built DLL, {out} a file beside it); the file that must then be signed.
# The row named DLL_TAMPERED is also flipped a byte of.
DLL_WAYS = [
    ("in place", ["--cert", "{cert}", "--key", "{key}", "--ca", "{cert}", "{dll}"], "{dll}"),
    ("to -o, timestamped", ["--pkcs12", "{p12}", "--pass-file", "{pass_file}", "--ca", "{cert}",
                            "-t", "{tsa}", "--tsa-ca", "{tsa_cert}", "-o", "{out}", "{dll}"],
     "{out}"),
]


DLL_TAMPERED = "in place"


def test_dll(exe, source_dir, build_dir, work):
    built_dll = exe.parent / "devstudio-check.dll"
    built = built_dll.read_bytes()
    materials = Materials(work)
    server = TimestampServer(materials)
    problems = []
    try:
        for number, (what, args, signed_name) in enumerate(DLL_WAYS, 1):
            case = work / f"dll{number}"
            case.mkdir()
            names = dict(vars(materials), dll=case / built_dll.name,
                         out=case / "signed.dll", tsa=server.url)
            shutil.copy2(built_dll, names["dll"])
            result = sign(source_dir, [a.format(**names) for a in args], sign_env())
            if result.returncode != 0:
                problems.append(f"{what}: exit status {result.returncode}; "
                                f"{(result.stdout + result.stderr).strip()[-600:]!r}")
                continue
            signed = Path(signed_name.format(**names))
            ok, report = verify(signed, materials.cert, materials.tsa_cert)
            if not ok or "Message digest algorithm  : SHA256" not in report:
                problems.append(f"{what}: {signed.name} does not verify with SHA-256: "
                                f"{report[-600:]!r}")
            stamped = "Timestamp Server Signature verification: ok" in report
            if stamped != ("-t" in args):
                problems.append(f"{what}: timestamp {'present' if stamped else 'missing'}")
            if unsigned(signed, case) != built:
                problems.append(f"{what}: without its signature it is not the built DLL")
            if what == DLL_TAMPERED:
                if pefile is None:
                    raise Failure(f"python3-pefile is not importable from {sys.executable}")
                data = bytearray(signed.read_bytes())
                data[section_offset(pefile.PE(data=bytes(data)), b".text", 0x100)] ^= 0xFF
                tampered = case / "flipped.dll"
                tampered.write_bytes(data)
                if verify(tampered, materials.cert)[0]:
                    problems.append(f"{what}: a flipped byte in the DLL's code still verifies")
    finally:
        server.stop()
    return problems


def signing_case(test):
    """A case that signs copies of the build's own files with test."""
    def case(context):
        signable(context.exe)
        return test(context.exe, context.source_dir, context.build_dir, context.work)
    return case


CASES = [
    Case("ways", signing_case(test_ways), seconds=200),
    Case("terminal", signing_case(test_terminal), seconds=200),
    Case("help", signing_case(test_help), seconds=200),
    Case("readme", signing_case(test_readme), seconds=200),
    Case("tamper", signing_case(test_tamper), seconds=200),
    # The signed gate under Wine, in the 32-bit prefix.
    Case("wine", signing_case(test_wine), seconds=200, arches=("win32",)),
    Case("refusals", signing_case(test_refusals), seconds=200),
    Case("default", signing_case(test_default), seconds=200),
    Case("dll", signing_case(test_dll), seconds=200),
]
