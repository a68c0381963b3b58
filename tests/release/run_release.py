#!/usr/bin/env python3
"""Tests of scripts/release.sh: the archive it writes from the current
commit, unsigned and signed with a throwaway certificate.

  run_release.py --list                       names of the tests
  run_release.py NAME --exe EXE --source-dir DIR --build-dir DIR --version V

  unsigned  two runs: exactly the archive's entries, the licence, BUILDINFO
            naming the installed packages, the sums, the exe and the DLL as
            built, the same bytes twice
  signed    the signed exe and DLL verify against the certificate, the sums
            cover them, and without its signature each is the one built

The files as built are the build folder's (the DLL beside the exe): the
release is of the commit, so the sources must be committed for them to
agree.
"""
import argparse
import hashlib
import shutil
import stat
import subprocess
import sys
import zipfile
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "sign"))
import run_sign  # noqa: E402
from run_sign import Failure  # noqa: E402

# The archive's entries, in order, with their modes.
ENTRIES = [
    ("devstudio-gate.exe", 0o755),
    ("devstudio-check.dll", 0o644),
    ("LICENSE", 0o644),
    ("SHA256SUMS", 0o644),
    ("BUILDINFO", 0o644),
]
# The files to ship, each with its sum in SHA256SUMS.
SHIPPED = ["devstudio-gate.exe", "devstudio-check.dll"]
# What BUILDINFO names a package for, and the file of it that this test's
# build used, where the build tells (from its CMake cache).
BUILDINFO_PARTS = [
    ("compiler", "MINGW_CXX"),
    ("libgcc", None),
    ("mingw-w64-runtime", None),
    ("binutils", None),
    ("windres", "MINGW_WINDRES"),
    ("cmake", "CMAKE_COMMAND"),
]


def run(command, cwd=None, check=True):
    result = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, timeout=200, start_new_session=True)
    if check and result.returncode != 0:
        raise Failure(f"{' '.join(map(str, command[:3]))} failed ({result.returncode}): "
                      f"{(result.stdout + result.stderr)[-1500:]}")
    return result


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
    for line in (build_dir / "CMakeCache.txt").read_text().splitlines():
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
    licence = folder / "LICENSE"
    if not licence.is_file() or licence.read_bytes() != (source_dir / "LICENSE").read_bytes():
        problems.append("LICENSE in the archive is not the checkout's LICENSE")
    sums = folder / "SHA256SUMS"
    listed = sums.read_text().split() if sums.is_file() else []
    if listed[1::2] != SHIPPED:
        problems.append(f"SHA256SUMS lists {listed}, want the sums of {SHIPPED} alone")
    checked = run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=folder, check=False)
    if checked.returncode != 0 or checked.stdout.splitlines() != [f"{name}: OK"
                                                                  for name in SHIPPED]:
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
            problems.append(f"the archive's {name} is not the build's {built} byte for byte "
                            f"(sources not committed?)")
    if first.read_bytes() != second.read_bytes():
        digests = [hashlib.sha256(a.read_bytes()).hexdigest()[:16] for a in (first, second)]
        problems.append(f"two runs wrote different archives: sha256 {digests}")
    return problems


def test_signed(exe, version, source_dir, build_dir, work):
    materials = run_sign.Materials(work)
    archive = release(source_dir, work / "dist", "--cert", str(materials.cert),
                      "--key", str(materials.key), "--ca", str(materials.cert))
    folder = work / "unpacked"
    problems = check_archive(archive, version, source_dir, folder)
    for name in SHIPPED:
        packed, built = folder / name, (exe.parent / name).read_bytes()
        if not packed.is_file():
            continue
        ok, report = run_sign.verify(packed, materials.cert)
        if not ok:
            problems.append(f"the archive's {name} does not verify: {report[-600:]!r}")
        if packed.read_bytes() == built:
            problems.append(f"the archive's {name} is not signed: it is the build's")
        elif run_sign.unsigned(packed, work) != built:
            problems.append(f"without its signature the archive's {name} is not the build's")
    return problems


TESTS = {"unsigned": test_unsigned, "signed": test_signed}


def main():
    if sys.argv[1:] == ["--list"]:
        print(";".join(TESTS))
        return 0
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("name", choices=sorted(TESTS))
    parser.add_argument("--exe", type=Path, required=True)
    parser.add_argument("--source-dir", type=Path, required=True)
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    work = args.build_dir.resolve() / "release" / args.name
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    try:
        if run_sign.OSSLSIGNCODE is None:
            raise Failure("osslsigncode is missing (scripts/deps.sh windows)")
        problems = TESTS[args.name](args.exe.resolve(), args.version, args.source_dir.resolve(),
                                    args.build_dir.resolve(), work)
    except Failure as failure:
        problems = [str(failure)]
    for problem in problems:
        print("FAIL", problem)
    if problems:
        print(f"the archives and throwaway files are kept in {work}")
        return 1
    shutil.rmtree(work)
    print("ok", args.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
