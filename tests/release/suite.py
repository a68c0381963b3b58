"""Tests of scripts/release.sh: the archive it writes from the current
commit, unsigned and signed with a throwaway certificate.

The cases (CASES, at the end):

  unsigned  two runs: exactly the archive's entries, the licence, the WiX
            step's scripts as committed, BUILDINFO naming the installed
            packages, the sums, the exe and the DLL as built, the same bytes
            twice
  signed    the signed exe and DLL verify against the certificate, the sums
            cover them, and without its signature each is the one built
  uncommitted  from a clone with a change not committed: the archive is of
            the commit, and nothing is fetched for the example installers
  author    an author's build from the archive alone: each engine's tool
            builds an installer from an example's one or two lines and the
            unpacked files, nothing else copied in
  changelog  the newest version in CHANGELOG.md is project()'s, which names
            the archive

The files as built are the build folder's (the DLL beside the exe): the
release is of the commit, so the sources must be committed for them to
agree.
"""
import hashlib
import os
import re
import shutil
import stat
import sys
import zipfile
from pathlib import Path

from harness import run as harness_run
from harness import signing
from harness.run import Case, Failure

# The files to ship: the gate, the check DLL and its 64-bit build.
SHIPPED = ["devstudio-gate.exe", "devstudio-check.dll", "devstudio-check-x64.dll"]
# Each engine's include, which finds the binaries beside itself, and the WiX
# step for wixl (build_msi.py and what it runs): what an author who has only
# the archive needs, as the commit has them (in include/ and examples/wix/).
COMMITTED = {
    "devstudio-gate.nsh": "include/", "devstudio-gate.iss": "include/",
    "devstudio-gate.wxi": "include/", "build_msi.py": "examples/wix/",
    "add_custom_actions.py": "examples/wix/", "check_msi.py": "examples/wix/",
}
# Every entry but SHA256SUMS, in the archive's order, has its sum there.
SUMMED = [*SHIPPED, *COMMITTED, "LICENSE", "THIRD-PARTY-NOTICES", "BUILDINFO"]
# The archive's entries, in order, with their modes: only the gate is a
# program to run.
ENTRIES = [(name, 0o755 if name.endswith(".exe") else 0o644) for name in [*SUMMED, "SHA256SUMS"]]
# What BUILDINFO names a package for, and the file of it that this test's
# build used, where the build tells (from its CMake cache; the -x64 parts
# from that of the 64-bit DLL's build, check-x64/).
BUILDINFO_PARTS = [
    *((what + suffix, f"{folder}{entry}" if entry else None)
      for suffix, folder in (("", ""), ("-x64", "check-x64/"))
      for what, entry in (("compiler", "MINGW_CXX"), ("libgcc", None),
                          ("mingw-w64-runtime", None), ("binutils", None),
                          ("windres", "MINGW_WINDRES"))),
    ("cmake", "CMAKE_COMMAND"),
]


def run(command, cwd=None, check=True):
    # release.sh builds the gate: longer than the harness's usual minute.
    return harness_run.run(command, cwd=cwd, check=check, timeout=200)


def release(source_dir, dist, *options):
    """The archive that release.sh writes into dist."""
    run(["bash", str(source_dir / "scripts/release.sh"), "--dist", str(dist), *options])
    archives = sorted(dist.iterdir())
    if len(archives) != 1:
        raise Failure(f"release.sh wrote {[a.name for a in archives]} into {dist}, want one zip")
    return archives[0]


def unpack(archive, folder):
    with zipfile.ZipFile(archive) as opened:
        opened.extractall(folder)
    return folder


def cached(build_dir, name):
    """An entry of the build's CMake cache, or (FOLDER/NAME) of the cache of
    the build in FOLDER."""
    folder, _, name = name.rpartition("/")
    for line in (build_dir / folder / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    return None


def check_archive(archive, version, source_dir, folder):
    """What every archive holds, signed or not; the unpacked files in folder."""
    problems = []
    if archive.name != f"devstudio-gate-{version}.zip":
        problems.append(f"archive named {archive.name}, not devstudio-gate-{version}.zip")
    with zipfile.ZipFile(archive) as opened:
        entries = [(i.filename, i.external_attr >> 16) for i in opened.infolist()]
    want = [(name, stat.S_IFREG | mode) for name, mode in ENTRIES]
    if entries != want:
        problems.append(f"entries {[(n, oct(m)) for n, m in entries]}, "
                        f"want {[(n, oct(m)) for n, m in want]}")
    unpack(archive, folder)
    for notice in ("LICENSE", "THIRD-PARTY-NOTICES"):
        packed = folder / notice
        if not packed.is_file() or packed.read_bytes() != (source_dir / notice).read_bytes():
            problems.append(f"{notice} in the archive is not the checkout's {notice}")
    # Each program in it has its list of what it links in from outside the
    # project (the licences.* tests keep each list true).
    notices = folder / "THIRD-PARTY-NOTICES"
    listed = notices.read_text() if notices.is_file() else ""
    for program in sorted(p.name for p in folder.iterdir() if p.read_bytes()[:2] == b"MZ"):
        if f"\n== {program} ==\n" not in listed:
            problems.append(f"THIRD-PARTY-NOTICES has no list for {program} of the archive")
    for name, where in COMMITTED.items():
        packed = folder / name
        committed = run(["git", "-C", str(source_dir), "show", f"HEAD:{where}{name}"],
                        check=False).stdout
        if not packed.is_file() or packed.read_text() != committed:
            problems.append(f"{name} in the archive is not the commit's {where}{name}")
    sums = folder / "SHA256SUMS"
    listed = sums.read_text().split() if sums.is_file() else []
    if listed[1::2] != SUMMED:
        problems.append(f"SHA256SUMS lists {listed}, want the sums of {SUMMED} alone")
    checked = run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=folder, check=False)
    if checked.returncode != 0 or checked.stdout.splitlines() != [f"{name}: OK"
                                                                  for name in SUMMED]:
        problems.append(f"sha256sum -c: {checked.returncode}, "
                        f"{(checked.stdout + checked.stderr).strip()!r}")
    return problems


def package_version(package):
    """The installed version of a Debian package, or None."""
    result = run(["dpkg-query", "-W", "-f", "${Status}\t${Version}", package], check=False)
    status, _, version = result.stdout.partition("\t")
    return version if result.returncode == 0 and status.endswith(" installed") else None


def check_buildinfo(text, version, source_dir, build_dir):
    problems = []
    lines = [line for line in text.splitlines() if not line.startswith("#")]
    commit = run(["git", "-C", str(source_dir), "rev-parse", "HEAD"]).stdout.strip()
    for line, want in ((lines[0] if lines else "", f"devstudio-gate {version}"),
                       (lines[1] if len(lines) > 1 else "", f"commit {commit}")):
        if line != want:
            problems.append(f"BUILDINFO has {line!r} where {want!r} was due")
    named = {}
    for line in lines[2:]:
        fields = line.split()
        if len(fields) != 3 or fields[0] in named:
            problems.append(f"BUILDINFO line {line!r} is not 'what package version', once")
            continue
        named[fields[0]] = fields[1:]
    parts = [what for what, _ in BUILDINFO_PARTS]
    if list(named) != parts:
        problems.append(f"BUILDINFO names packages for {list(named)}, want {parts}")
    for what, cache_entry in BUILDINFO_PARTS:
        if what not in named:
            continue
        package, listed = named[what]
        installed = package_version(package)
        if installed != listed:
            problems.append(f"BUILDINFO {what}: {package} {listed}, but installed is {installed}")
        used = cached(build_dir, cache_entry) if cache_entry else None
        if used:
            files = run(["dpkg", "-L", package], check=False).stdout.split("\n")
            if str(Path(used).resolve()) not in files:
                problems.append(f"BUILDINFO {what}: the build's {used} is not in {package}")
    return problems


def test_unsigned(exe, version, source_dir, build_dir, work):
    first = release(source_dir, work / "dist1")
    second = release(source_dir, work / "dist2")
    folder = work / "unpacked"
    problems = check_archive(first, version, source_dir, folder)
    info = folder / "BUILDINFO"
    problems += check_buildinfo(info.read_text() if info.is_file() else "", version,
                                source_dir, build_dir)
    for name in SHIPPED:
        packed, built = folder / name, exe.parent / name
        if not packed.is_file() or packed.read_bytes() != built.read_bytes():
            # The release is of the commit: a build of changes not committed
            # differs from it.
            changed = run(["git", "-C", str(source_dir), "status", "--porcelain",
                           "--untracked-files=no"]).stdout.split("\n")[0]
            problems.append(f"the archive's {name} is not the build's {built} byte for byte" +
                            (f" (the checkout has uncommitted changes: {changed.strip()}, ...)"
                             if changed else ""))
    if first.read_bytes() != second.read_bytes():
        digests = [hashlib.sha256(a.read_bytes()).hexdigest()[:16] for a in (first, second)]
        problems.append(f"two runs wrote different archives: sha256 {digests}")
    return problems


def test_signed(exe, version, source_dir, build_dir, work):
    materials = signing.Materials(work)
    archive = release(source_dir, work / "dist", "--cert", str(materials.cert),
                      "--key", str(materials.key), "--ca", str(materials.cert))
    folder = work / "unpacked"
    problems = check_archive(archive, version, source_dir, folder)
    for name in SHIPPED:
        packed, built = folder / name, (exe.parent / name).read_bytes()
        if not packed.is_file():
            continue
        ok, report = signing.verify(packed, materials.cert)
        if not ok:
            problems.append(f"the archive's {name} does not verify: {report[-600:]!r}")
        if packed.read_bytes() == built:
            problems.append(f"the archive's {name} is not signed: it is the build's")
        elif signing.unsigned(packed, work) != built:
            problems.append(f"without its signature the archive's {name} is not the build's")
    return problems


def test_uncommitted(exe, version, source_dir, build_dir, work):
    # A clone of the checkout with a change that is not committed, in a
    # file the archive carries: the release must be of the commit all the
    # same. In a clone, so that the checkout itself is never changed; with
    # this checkout's release.sh, committed or not.
    clone = work / "checkout"
    run(["git", "clone", "--quiet", "--no-hardlinks", str(source_dir), str(clone)])
    shutil.copy2(source_dir / "scripts/release.sh", clone / "scripts/release.sh")
    commit = run(["git", "-C", str(clone), "rev-parse", "HEAD"]).stdout.strip()
    committed = (clone / "LICENSE").read_bytes()
    with open(clone / "LICENSE", "a") as licence:
        licence.write("A line that was never committed.\n")
    result = run(["bash", str(clone / "scripts/release.sh"), "--dist", str(work / "dist")])
    problems = []
    if "uncommitted changes are left out" not in result.stderr:
        problems.append(f"release.sh did not say it left the changes out: {result.stderr!r}")
    archives = sorted((work / "dist").iterdir())
    if len(archives) != 1:
        return problems + [f"release.sh wrote {[a.name for a in archives]}, want one zip"]
    folder = unpack(archives[0], work / "unpacked")
    licence = folder / "LICENSE"
    if not licence.is_file() or licence.read_bytes() != committed:
        problems.append("the archive's LICENSE is not the committed one: the change that was "
                        "not committed entered the release")
    info = folder / "BUILDINFO"
    named = [line for line in (info.read_text() if info.is_file() else "").splitlines()
             if line.startswith("commit ")]
    if named != [f"commit {commit}"]:
        problems.append(f"BUILDINFO names {named}, want the checkout's commit {commit}")
    # Only the gate and the DLL are built: nothing is fetched for the example
    # installers.
    fetched = clone / "build" / "innosetup"
    if fetched.exists():
        problems.append(f"release.sh fetched the Inno Setup compiler into {fetched}")
    return problems


# An author's build from the archive alone: unpacked, with an example's
# script (the one or two lines that include the engine's recipe) and its
# payload beside it, each engine's tool builds an installer, and nothing else
# is copied in. What the installers then do is the installers suite's.
AUTHOR_BUILDS = [
    # script               tool's command (in the folder)                         writes
    ("nsis/velmoric.nsi",  ["makensis", "-WX", "-V2", "velmoric.nsi"],            "velmoric-installer.exe"),
    ("wix/velmoric.wxs",   ["{python}", "build_msi.py", "velmoric.wxs", "-o", "velmoric.msi"],
                                                                                  "velmoric.msi"),
    ("inno/velmoric.iss",  ["{wine}", "{iscc}", "/Q", "velmoric.iss"],            "velmoric-setup.exe"),
]


def test_author(exe, version, source_dir, build_dir, work):
    archive = release(source_dir, work / "dist")
    problems = []
    iscc = cached(build_dir, "GATE_ISCC")
    wine_settings = [line.strip() for line in (source_dir / "tests/wine/wine.env").read_text()
                     .splitlines() if line[:1].isupper()]
    for script, command, output in AUTHOR_BUILDS:
        folder = unpack(archive, work / Path(script).stem / Path(script).parent.name)
        shutil.copy(source_dir / "examples" / script, folder)
        shutil.copy(source_dir / "examples" / "velmoric.txt", folder)
        env = None
        if "{iscc}" in command:
            # ISCC under Wine, in a prefix of this case's own, with no display.
            env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
            env.update(line.split("=", 1) for line in wine_settings)
            env["WINEPREFIX"] = str(work / "wineprefix")
        words = [word.format(python=sys.executable, wine="wine", iscc=iscc) for word in command]
        result = harness_run.run(words, cwd=folder, env=env, check=False, timeout=200)
        if "{iscc}" in command:
            harness_run.run(["wineserver", "-w"], env=env, check=False, timeout=60)
        if result.returncode != 0 or not (folder / output).is_file():
            problems.append(f"{' '.join(Path(w).name for w in words)} in the unpacked archive ended with "
                            f"{result.returncode} and wrote no {output}: "
                            f"{(result.stdout + result.stderr)[-600:]!r}")
    return problems


# A version's heading in CHANGELOG.md, newest first: "## 1.0.0" and what
# follows it ("(not yet released)", a date).
CHANGELOG_HEADING = re.compile(r"^## (\d+(?:\.\d+)*)\b", re.M)


def changelog_case(context):
    version = context.cached("CMAKE_PROJECT_VERSION")
    changelog = context.source_dir / "CHANGELOG.md"
    headings = CHANGELOG_HEADING.findall(changelog.read_text())
    if not headings:
        return [f"{changelog} has no version heading ('## X.Y.Z')"]
    if headings[0] != version:
        return [f"the newest version in CHANGELOG.md is {headings[0]}, but project() in "
                f"CMakeLists.txt, which names the release, sets {version}"]
    return []


def release_case(test):
    """A case of release.sh's archive, of the version the build was
    configured with."""
    def case(context):
        signing.signable(context.exe)
        return test(context.exe, context.cached("CMAKE_PROJECT_VERSION"), context.source_dir,
                    context.build_dir, context.work)
    return case


CASES = [
    Case("unsigned", release_case(test_unsigned)),
    Case("signed", release_case(test_signed)),
    Case("uncommitted", release_case(test_uncommitted)),
    Case("author", release_case(test_author), seconds=400),
    Case("changelog", changelog_case, seconds=30),
]
