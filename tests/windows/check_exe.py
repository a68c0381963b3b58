#!/usr/bin/env python3
"""Checks the built devstudio-gate.exe for what an installer relies on:
how Windows starts it, what it loads, its size and name, and that the same
sources always give the same bytes."""
import argparse
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

# What the program may import from user32, and nothing else from it: the
# ANSI forms only.
USER32_IMPORTS = {"EnumWindows", "GetWindowTextLengthA", "GetWindowTextA", "MessageBoxA"}
# DLLs that every Windows has; anything else would have to ship beside it.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "msvcrt.dll"}
SIZE_LIMIT = 32 * 1024
# Words that make Windows take a program for an installer and elevate it.
INSTALLER_WORDS = ("install", "setup", "update", "patch")

failures = []


def check(ok, what, actual):
    print(("ok   " if ok else "FAIL ") + what + ": " + str(actual))
    if not ok:
        failures.append(what)


def imports_by_dll(dump):
    """{dll name: [imported names]} from objdump -p's import tables."""
    tables = {}
    current = None
    for line in dump.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            current = tables.setdefault(m.group(1), [])
            continue
        m = re.match(r"\s+[0-9a-f]+\s+\d+\s+(\S+)$", line)
        if m and current is not None:
            current.append(m.group(1))
        elif not line.strip():
            current = None
    return tables


def check_properties(exe, objdump, source_dir, build_dir):
    dump = subprocess.run([objdump, "-p", str(exe)], check=True,
                          capture_output=True, text=True).stdout
    data = exe.read_bytes()

    fmt = re.search(r"file format (\S+)", dump)
    check(fmt is not None and fmt.group(1) == "pei-i386", "format is PE for x86",
          fmt.group(1) if fmt else "none")
    magic = re.search(r"^Magic\s+(\S+)\s+\((\S+)\)", dump, re.M)
    check(magic is not None and magic.group(2) == "PE32", "optional header is PE32",
          magic.group(0) if magic else "none")
    subsystem = re.search(r"^Subsystem\s+\S+\s+\((.*)\)", dump, re.M)
    check(subsystem is not None and subsystem.group(1) == "Windows GUI",
          "subsystem is Windows GUI (no console)", subsystem.group(1) if subsystem else "none")
    stamp = re.search(r"^Time/Date\s+(.*)$", dump, re.M)
    check(stamp is not None and "1970" in stamp.group(1), "no link time in the header",
          stamp.group(1) if stamp else "none")

    tables = imports_by_dll(dump)
    dlls = {name.lower() for name in tables}
    check(dlls <= SYSTEM_DLLS, "loads only system DLLs", sorted(tables))
    user32 = next((names for dll, names in tables.items() if dll.lower() == "user32.dll"), [])
    check(set(user32) == USER32_IMPORTS and len(user32) == len(USER32_IMPORTS),
          "imports from user32 exactly the four ANSI calls", sorted(user32))
    wide = sorted(name for names in tables.values() for name in names
                  if re.search(r"[a-z]W$", name))
    check(not wide, "imports no wide (W) forms", wide)

    check(len(data) <= SIZE_LIMIT, "size at most 32 KiB", f"{len(data)} bytes")
    lowered = exe.name.lower()
    check(not any(word in lowered for word in INSTALLER_WORDS),
          "name free of installer words", exe.name)
    leaked = [p for p in {str(source_dir), str(build_dir)} if p.encode() in data]
    check(not leaked, "no build paths inside", leaked)


def build_copy(source_dir, folder):
    """Copies the sources into folder and builds the program there."""
    src = folder / "src-copy"
    shutil.copytree(source_dir, src, ignore=shutil.ignore_patterns("build", ".git"))
    build = folder / "out"
    subprocess.run(["cmake", "-S", str(src), "-B", str(build), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=MinSizeRel",
                    "-DCMAKE_TOOLCHAIN_FILE=" + str(src / "cmake/mingw-i686.cmake")],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "--target", "devstudio-gate"],
                   check=True, stdout=subprocess.DEVNULL)
    return build / "devstudio-gate.exe"


def check_reproducible(exe, source_dir, work_dir):
    work_dir.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=work_dir) as tmp:
        # Two folders of different names and depths.
        first = build_copy(source_dir, Path(tmp) / "a")
        second = build_copy(source_dir, Path(tmp) / "second" / "folder")
        built = {"this build": exe.read_bytes(), "copy a": first.read_bytes(),
                 "copy second/folder": second.read_bytes()}
    reference = built["this build"]
    for name, data in built.items():
        differ = next((i for i, (x, y) in enumerate(zip(data, reference)) if x != y), None)
        same = data == reference
        check(same, f"{name} byte for byte as this build",
              "same" if same else f"{len(data)} vs {len(reference)} bytes, first difference at "
              f"{differ if differ is not None else min(len(data), len(reference))}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("what", choices=["properties", "reproducible"])
    parser.add_argument("--exe", type=Path, required=True)
    parser.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    parser.add_argument("--source-dir", type=Path, required=True)
    parser.add_argument("--build-dir", type=Path, required=True)
    args = parser.parse_args()
    if args.what == "properties":
        check_properties(args.exe, args.objdump, args.source_dir, args.build_dir)
    else:
        check_reproducible(args.exe, args.source_dir, args.build_dir / "reproducible")
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
