#!/usr/bin/env python3
"""What a shipped program links in from outside the project, and under which
licence: every object its link took (from the linker's map), the source
file it was compiled from and that file's licence, as the copyright file of
the Debian package that ships the object gives it. THIRD-PARTY-NOTICES lists
them per shipped file and carries the notices those licences ask for.

  check_licences.py --map EXE.map --name devstudio-gate.exe --notices FILE
      fails unless the file's list in FILE is the link's, and FILE carries
      every notice that the list's licences ask for
  check_licences.py --map EXE.map --name devstudio-gate.exe --write
      prints the list, to put into FILE after a change of the link
"""
import argparse
import fnmatch
import re
import subprocess
import sys
import tempfile
from pathlib import Path

# What each licence asks of a program that carries the objects in binary
# form: None for nothing, else the notice that its documentation must
# reproduce (the copyright lines and the licence's own text, as the
# copyright file gives them). A licence not here fails until it is read and
# added.
NOTICE_DUTY = {
    "public-domain": None,
    # The exception lets a program that GCC compiled be distributed under
    # terms of its own; it asks for no notice.
    "GPL-3+ with GCC-exception-3.1": None,
    # Condition 2: "Redistributions in binary form must reproduce the
    # accompanying copyright notice, this list of conditions, and the
    # following disclaimer in the documentation and/or other materials".
    "ZPL-2.1": "notice",
}
# Copyright files that are not machine-readable (GCC's): the licence of the
# sources under a folder, each with the words of the file that say so.
# Columns: package prefix; source folder; licence; the file's words.
PROSE_LICENCES = [
    ("gcc-mingw-w64-", "libgcc/", "GPL-3+ with GCC-exception-3.1",
     "version 3.1 of the GCC Runtime Library Exception (included in this file): "
     "- libgcc (libgcc/"),
]
# Objects that carry no debug information naming their source, by object.
SOURCES = {
    "libgcc.a(_chkstk_ms.o)": "libgcc/config/i386/cygwin.S",
    "libgcc.a(_ctors.o)": "libgcc/libgcc2.c",
    "crtbegin.o": "libgcc/config/i386/cygming-crtbegin.c",
    "crtend.o": "libgcc/config/i386/cygming-crtend.c",
}
COLUMNS = ("package", "object", "source", "licence")


# The cross binutils' prefix (--tool-prefix).
TOOL_PREFIX = ["i686-w64-mingw32-"]


def tool(name):
    return TOOL_PREFIX[0] + name


def linked_objects(map_file, build_dir):
    """[(path of the object or its archive, member or None)] that the link
    took from outside build_dir, in the map's order."""
    text = map_file.read_text()
    taken = []
    members = text.split("Archive member included to satisfy reference by file (symbol)", 1)
    if len(members) == 2:
        section = re.split(r"\n\n(?=\S)", members[1].lstrip("\n"), maxsplit=1)[0]
        for line in section.splitlines():
            m = re.match(r"^(\S+\.a)\((.+)\)$", line)
            if m:
                taken.append((Path(m.group(1)).resolve(), m.group(2)))
    for m in re.finditer(r"^LOAD (\S+\.o)$", text, re.M):
        path = Path(m.group(1))
        if path.is_absolute() and build_dir not in path.resolve().parents:
            taken.append((path.resolve(), None))
    return list(dict.fromkeys(taken))


def package_of(path, cache={}):
    if path not in cache:
        owner = subprocess.run(["dpkg", "-S", str(path)], capture_output=True, text=True)
        cache[path] = owner.stdout.split(":", 1)[0] if owner.returncode == 0 else None
    return cache[path]


def object_bytes_path(path, member, folder):
    if member is None:
        return path
    out = folder / member
    with open(out, "wb") as extracted:
        subprocess.run([tool("ar"), "p", str(path), member], stdout=extracted, check=True)
    return out


def source_of(name, path, member, folder):
    """The source file an object was made from: its debug information's
    first compile unit, the import definition of an import library's
    member, or SOURCES."""
    obj = object_bytes_path(path, member, folder)
    info = subprocess.run([tool("objdump"), "--dwarf=info", str(obj)],
                          capture_output=True, text=True).stdout
    m = re.search(r"DW_AT_name\s+:(?: \(.*?\):)? (\S+)", info)
    if m:
        return m.group(1).removeprefix("./"), None
    heads = subprocess.run([tool("objdump"), "-h", str(obj)], capture_output=True,
                           text=True).stdout
    if member is not None and ".idata$" in heads:
        # dlltool's import stubs, made from the DLL's definition file:
        # lib32/NAME.def (lib64/ for x86-64) or, in later layouts,
        # lib-common/NAME.def.in.
        dll = re.sub(r"^lib(.*)\.a$", r"\1", path.name)
        bits = "64" if TOOL_PREFIX[0].startswith("x86_64") else "32"
        return f"mingw-w64-crt/lib{bits}/{dll}.def", f"mingw-w64-crt/lib-common/{dll}.def.in"
    return SOURCES.get(name), None


def dep5_paragraphs(text):
    """[(file patterns, copyright lines, licence, licence text)] of a
    machine-readable copyright file, and {licence: text} of its stand-alone
    licence paragraphs."""
    files, texts = [], {}
    for paragraph in re.split(r"\n\s*\n(?=\S)", text):
        fields, current = {}, None
        for line in paragraph.splitlines():
            m = re.match(r"^([A-Za-z-]+):\s*(.*)$", line)
            if m:
                current = m.group(1)
                fields[current] = [m.group(2)]
            elif current:
                fields[current].append(line[1:] if line.startswith(" ") else line)
        if "License" not in fields:
            continue
        licence = fields["License"][0].strip()
        body = "\n".join("" if line == "." else line for line in fields["License"][1:])
        if "Files" in fields:
            patterns = " ".join(fields["Files"]).split()
            files.append((patterns, [c.strip() for c in fields.get("Copyright", []) if c.strip()],
                          licence, body))
        if body.strip():
            texts.setdefault(licence, body)
    return files, texts


def licence_of(package, source):
    """(licence, copyright lines, licence text) of one source file, from the
    package's copyright file; None where it does not say."""
    copyright_file = Path("/usr/share/doc") / package / "copyright"
    text = copyright_file.read_text()
    if text.startswith("Format: "):
        files, texts = dep5_paragraphs(text)
        found = None
        for patterns, owners, licence, body in files:  # the last match counts
            if any(fnmatch.fnmatchcase(source, pattern) for pattern in patterns):
                found = (licence, owners, body.strip() or texts.get(licence, ""))
        return found
    for prefix, folder, licence, words in PROSE_LICENCES:
        if package.startswith(prefix) and source.startswith(folder) and \
                " ".join(words.split()) in " ".join(text.split()):
            return licence, [], ""
    return None


def listing(map_file, build_dir):
    """The rows of the table (package, object, source, licence), and the
    problems met making it, and {licence: (copyright lines, text)}."""
    rows, problems, notices = [], [], {}
    with tempfile.TemporaryDirectory() as tmp:
        for path, member in linked_objects(map_file, build_dir):
            name = f"{path.name}({member})" if member else path.name
            package = package_of(path)
            if package is None:
                problems.append(f"{name}: no Debian package holds {path}")
                continue
            sources = source_of(name, path, member, Path(tmp))
            if sources[0] is None:
                problems.append(f"{name}: its source file is unknown (no debug information); "
                                f"add it to SOURCES")
                continue
            found = {s: licence_of(package, s) for s in sources if s}
            licences = {f[0] if f else None for f in found.values()}
            if None in licences or len(licences) != 1:
                problems.append(f"{name}: /usr/share/doc/{package}/copyright gives "
                                f"{sorted(map(str, licences))} for {sorted(found)}")
                continue
            licence, owners, text = next(iter(found.values()))
            rows.append((package, name, " or ".join(found), licence))
            notices.setdefault(licence, (set(), text))[0].update(owners)
    return sorted(rows), problems, notices


def format_rows(rows):
    widths = [max(len(row[i]) for row in [COLUMNS, *rows]) for i in range(len(COLUMNS))]
    lines = ["  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip()
             for row in [COLUMNS, *rows]]
    return "\n".join(lines)


def listed_rows(notices_text, name):
    """The rows of name's table in THIRD-PARTY-NOTICES, or None."""
    m = re.search(rf"^== {re.escape(name)} ==\n(.*?)(?:\n\n|\Z)", notices_text, re.M | re.S)
    if not m:
        return None
    lines = m.group(1).splitlines()[1:]  # below the column heads
    return [tuple(re.split(r"\s{2,}", line.strip(), maxsplit=3)) for line in lines]


def words(text):
    return " ".join(text.split())


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--map", type=Path, required=True, help="the linker's map (-Wl,-Map)")
    parser.add_argument("--name", required=True, help="the shipped file's name")
    parser.add_argument("--build-dir", type=Path, help="the build folder (default: the map's)")
    parser.add_argument("--notices", type=Path, help="THIRD-PARTY-NOTICES")
    parser.add_argument("--write", action="store_true", help="print the table and end")
    parser.add_argument("--tool-prefix", default=TOOL_PREFIX[0], help="of objdump and ar")
    args = parser.parse_args()
    TOOL_PREFIX[0] = args.tool_prefix
    build_dir = (args.build_dir or args.map.parent).resolve()
    rows, problems, notices = listing(args.map, build_dir)
    if args.write:
        print(f"== {args.name} ==\n{format_rows(rows)}")
        for problem in problems:
            print("FAIL", problem, file=sys.stderr)
        return 1 if problems else 0

    text = args.notices.read_text() if args.notices and args.notices.is_file() else ""
    listed = listed_rows(text, args.name)
    if listed is None:
        problems.append(f"{args.notices} has no list for {args.name} ('== {args.name} ==')")
        listed = []
    for row in sorted(set(rows) - set(listed)):
        duty = NOTICE_DUTY.get(row[3], "unknown")
        problems.append(f"linked but not listed: {'  '.join(row)}" +
                        (f" ({row[3]} asks for a notice)" if duty else ""))
    for row in sorted(set(listed) - set(rows)):
        problems.append(f"listed but not linked: {'  '.join(row)}")
    for licence, (owners, licence_text) in sorted(notices.items()):
        if licence not in NOTICE_DUTY:
            problems.append(f"{licence}: what it asks of a binary is not known; read it and "
                            f"add it to NOTICE_DUTY")
        elif NOTICE_DUTY[licence]:
            missing = [f"Copyright (c) {owner}" for owner in sorted(owners)
                       if words(f"Copyright (c) {owner}") not in words(text)]
            if not licence_text or words(licence_text) not in words(text):
                missing.append(f"the text of {licence}")
            if missing:
                problems.append(f"{args.notices} lacks the notice {licence} asks for: {missing}")
    for problem in problems:
        print("FAIL", problem)
    if problems:
        print(f"the link's list (check_licences.py --write):\n== {args.name} ==\n"
              f"{format_rows(rows)}")
        return 1
    print(f"ok   {len(rows)} objects linked from outside the project, as listed for "
          f"{args.name}; the notices of {sorted(l for l in notices if NOTICE_DUTY.get(l))} "
          f"are in {args.notices.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
