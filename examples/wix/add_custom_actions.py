#!/usr/bin/env python3
"""Writes into an MSI made by wixl what wixl leaves out or gets wrong of the
custom actions its WiX 3 source asks for, as the WiX toolset would write it:

- an exe run from the Binary table (BinaryKey, ExeCommand): wixl makes no
  such row (it says "assertion 'Source != NULL' failed", exits 0 and leaves
  the action out), so the row is inserted;
- a DLL from the Binary table (BinaryKey, DllEntry): wixl sets the
  NoImpersonate bit (2049 for an immediate one, where the source says 1),
  so the row's type is set to the source's;
- an error that ends the installation (Error, type 19): wixl stops with
  "Unsupported CustomAction", so it is given the source without such
  elements (--for-wixl), and the row is inserted;
- every Custom element placed Before= or After= another action, in each
  sequence table: wixl numbers such rows 1, 2, ... or after its last
  standard action, so each is moved right before (the named action's
  number minus one) or right after it (plus one).

Every other custom action and row, and every Sequence= number, is left as
wixl wrote it. The rows are written whole, whatever their text holds
(quotes, apostrophes, any character the table can hold): each table that
changes is exported with msiinfo, changed and imported again with
msibuild -i, as an IDT file, never quoted into SQL. The step needs nothing
beside it: copy it alone.

  add_custom_actions.py --for-wixl OUT WXS    the source as wixl takes it
  add_custom_actions.py [--msibuild PATH] [--msiinfo PATH] MSI WXS

Prints a line for each table it imports, saying what changed in it;
prints nothing when wixl got it all right. When it stops, saying why, it
has changed nothing (the tables go into a copy, which replaces the MSI once
all are in): build under a temporary name and give the MSI its
final name only once check_msi.py has passed.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
from pathlib import Path

NS = "{http://schemas.microsoft.com/wix/2006/wi}"

# CustomAction Type bits, as the Windows Installer defines them.
DLL_FROM_BINARY = 0x1  # msidbCustomActionTypeDll | msidbCustomActionTypeBinaryData
ERROR_TEXT = 0x13      # msidbCustomActionTypeTextData | msidbCustomActionTypeSourceFile
EXE_FROM_BINARY = 0x2  # msidbCustomActionTypeExe | msidbCustomActionTypeBinaryData
CONTINUE = 0x40        # msidbCustomActionTypeContinue: its result is not checked
ASYNC = 0x80           # msidbCustomActionTypeAsync: not waited for where it is scheduled
FIRST_SEQUENCE = 0x100    # msidbCustomActionTypeFirstSequence
ONCE_PER_PROCESS = 0x200  # msidbCustomActionTypeOncePerProcess
CLIENT_REPEAT = 0x300     # msidbCustomActionTypeClientRepeat (both bits above)
# Any of the three scheduling options: the bits they are made of.
SCHEDULING_OPTIONS = FIRST_SEQUENCE | ONCE_PER_PROCESS
IN_SCRIPT = 0x400      # msidbCustomActionTypeInScript: deferred, run from the script
ROLLBACK = 0x100       # msidbCustomActionTypeRollback, with IN_SCRIPT
COMMIT = 0x200         # msidbCustomActionTypeCommit, with IN_SCRIPT
NO_IMPERSONATE = 0x800  # msidbCustomActionTypeNoImpersonate

# What WiX's attributes stand for; the first of each is WiX's default.
RETURN_BITS = {"check": 0, "ignore": CONTINUE, "asyncWait": ASYNC,
               "asyncNoWait": ASYNC | CONTINUE}
EXECUTE_BITS = {"immediate": 0, "deferred": IN_SCRIPT, "rollback": IN_SCRIPT | ROLLBACK,
                "commit": IN_SCRIPT | COMMIT, "firstSequence": FIRST_SEQUENCE,
                "oncePerProcess": ONCE_PER_PROCESS, "secondSequence": CLIENT_REPEAT}
IMPERSONATE_BITS = {"yes": 0, "no": NO_IMPERSONATE}

# The custom actions this step writes: what makes one, its type's base, the
# attribute that becomes its Target, and every attribute it understands.
BINARY_ACTIONS = {
    "exe": (EXE_FROM_BINARY, "ExeCommand"),
    "dll": (DLL_FROM_BINARY, "DllEntry"),
}
COMMON_ATTRIBUTES = {"Id", "BinaryKey", "Execute", "Return", "Impersonate"}
# WiX's sequence elements and the tables they stand for.
SEQUENCES = {"InstallExecuteSequence": "InstallExecuteSequence",
             "InstallUISequence": "InstallUISequence",
             "AdminExecuteSequence": "AdminExecuteSequence",
             "AdminUISequence": "AdminUISequence",
             "AdvertiseExecuteSequence": "AdvtExecuteSequence"}
PLACES = ("Before", "After", "Sequence")

# An MSI identifier: table keys such as an action's or a binary's name.
IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_.]*$")


class SourceError(Exception):
    pass


def local(element):
    return element.tag[len(NS):] if element.tag.startswith(NS) else element.tag


def identifier(element, name):
    value = element.get(name)
    if value is None or not IDENTIFIER.match(value):
        raise SourceError(f"<{local(element)}> {name}={value!r} is not an MSI identifier")
    return value


def bits(table, element, name):
    value = element.get(name, next(iter(table)))
    if value not in table:
        raise SourceError(f"<CustomAction Id={element.get('Id')!r}> {name}={value!r}: "
                          f"not one of {', '.join(table)}")
    return table[value]


def binary_action(element):
    """The CustomAction row the WiX toolset writes for an exe or a DLL from
    the Binary table, with its kind; None for any other custom action."""
    if element.get("BinaryKey") is None:
        return None
    kinds = [kind for kind, (_, target) in BINARY_ACTIONS.items()
             if element.get(target) is not None]
    if len(kinds) != 1:
        return None  # a script from the Binary table, say: wixl's to write
    kind = kinds[0]
    base, target = BINARY_ACTIONS[kind]
    unknown = set(element.attrib) - COMMON_ATTRIBUTES - {target}
    if unknown:
        # Each changes the row; written without it, the action would do less
        # than the source asks.
        raise SourceError(f"<CustomAction Id={element.get('Id')!r}>: "
                          f"{', '.join(sorted(unknown))} is not understood here")
    action_type = (base | bits(RETURN_BITS, element, "Return")
                   | bits(EXECUTE_BITS, element, "Execute")
                   | bits(IMPERSONATE_BITS, element, "Impersonate"))
    return {"Action": identifier(element, "Id"), "Type": action_type,
            "Source": identifier(element, "BinaryKey"), "Target": element.get(target),
            "kind": kind}


def error_action(element):
    """The CustomAction row of an error that ends the installation (type 19,
    its Target the message); None for any other custom action."""
    if element.get("Error") is None:
        return None
    unknown = set(element.attrib) - {"Id", "Error"}
    if unknown:
        raise SourceError(f"<CustomAction Id={element.get('Id')!r}>: "
                          f"{', '.join(sorted(unknown))} is not understood here")
    return {"Action": identifier(element, "Id"), "Type": ERROR_TEXT, "Source": "",
            "Target": element.get("Error"), "kind": "error"}


def written_here(element):
    """The CustomAction row this step writes for element, or None."""
    return binary_action(element) or error_action(element)


def for_wixl(path, out):
    """Writes the source as wixl takes it: without the error actions, which
    wixl refuses and this step writes."""
    try:
        tree = ElementTree.parse(path)
    except (OSError, ElementTree.ParseError) as error:
        raise SourceError(str(error)) from error
    ElementTree.register_namespace("", NS[1:-1])
    for parent in tree.getroot().iter():
        for child in list(parent):
            if child.tag == NS + "CustomAction" and error_action(child) is not None:
                parent.remove(child)
    tree.write(out, encoding="utf-8", xml_declaration=True)


def read(path):
    """(binaries, actions, scheduled) of a WiX source: Binary Id ->
    SourceFile; the CustomAction rows of the exe and DLL actions from the
    Binary table and of the error actions (Action, Type, Source, Target,
    kind: exe, dll, error); and each sequence
    table's Custom elements, {table: [{Action, Condition, and Before, After
    or Sequence}]}."""
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError) as error:
        raise SourceError(str(error)) from error
    binaries = {identifier(b, "Id"): b.get("SourceFile", "") for b in root.iter(NS + "Binary")}
    actions = [row for row in map(written_here, root.iter(NS + "CustomAction"))
               if row is not None]
    scheduled = {}
    for element_name, table_name in SEQUENCES.items():
        for sequence in root.iter(NS + element_name):
            for element in sequence.iter(NS + "Custom"):
                places = [name for name in PLACES if element.get(name) is not None]
                unknown = set(element.attrib) - {"Action", *PLACES}
                if unknown or len(places) != 1:
                    raise SourceError(f"<Custom Action={element.get('Action')!r}> in "
                                      f"{element_name}: exactly one of Before, After and "
                                      f"Sequence is understood here, and nothing else")
                place = places[0]
                value = element.get(place)
                if place == "Sequence" and not value.isdigit():
                    raise SourceError(f"<Custom Action={element.get('Action')!r}> "
                                      f"Sequence={value!r} is not a number")
                scheduled.setdefault(table_name, []).append(
                    {"Action": identifier(element, "Action"),
                     "Condition": (element.text or "").strip(),
                     place: value if place == "Sequence" else identifier(element, place)})
    return binaries, actions, scheduled


def export(msiinfo, msi, name):
    """A table as msiinfo exports it, in the IDT format: its three header
    lines (the column names, their types, the table's name and keys) and its
    rows, each a dict of column name to text, in UTF-8 as msiinfo writes it."""
    # In a folder of its own: the export of a table with streams also
    # writes them out as files, into a folder named after the table.
    with tempfile.TemporaryDirectory() as scratch:
        out = subprocess.run([msiinfo, "export", str(Path(msi).resolve()), name], check=True,
                             capture_output=True, timeout=60, cwd=scratch).stdout
    # Lines end with CR LF; the other rows go back as msiinfo wrote them.
    lines = [line[:-1] if line.endswith("\r") else line
             for line in out.decode("utf-8").split("\n")]
    header, rows = lines[:3], [line for line in lines[3:] if line]
    columns = header[0].split("\t")
    return header, [dict(zip(columns, line.split("\t"))) for line in rows]


def table(msiinfo, msi, name):
    """The rows of an MSI table as dicts."""
    return export(msiinfo, msi, name)[1]


def idt(header, rows):
    """The IDT text of a table: its header lines and rows, CR LF each."""
    columns = header[0].split("\t")
    lines = [*header, *("\t".join(row.get(c, "") for c in columns) for row in rows)]
    return "".join(f"{line}\r\n" for line in lines).encode("utf-8")


# Characters an IDT field cannot hold: the control characters (a tab would
# end the field, a line break the row) and the other line breaks of Unicode,
# NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR, on which msibuild -i crashes.
NOT_WRITABLE = re.compile("[\x00-\x1f\x7f\x85\u2028\u2029]")


def writable(value):
    """A value of ours as an IDT field holds it: any text but a control
    character or a line break."""
    found = NOT_WRITABLE.search(value)
    if found:
        raise SourceError(f"{value!r} holds a control character or a line break "
                          f"(U+{ord(found.group()):04X}), which this step does not write")
    return value


def action_changes(actions, rows):
    """The CustomAction table's rows with the source's rows inserted and
    types set; what changed, in words."""
    by_name = {row["Action"]: row for row in rows}
    said = []
    for action in actions:
        row = by_name.get(action["Action"])
        if row is None:
            row = {"Action": writable(action["Action"]), "Type": str(action["Type"]),
                   "Source": writable(action["Source"]), "Target": writable(action["Target"])}
            rows.append(row)
            by_name[action["Action"]] = row
            said.append(f"adds {action['Action']} (type {action['Type']})")
            continue
        if (row["Source"], row["Target"]) != (action["Source"], action["Target"]):
            raise SourceError(f"wixl wrote {action['Action']} with Source {row['Source']!r}, "
                              f"Target {row['Target']!r}, not {action['Source']!r}, "
                              f"{action['Target']!r}")
        if int(row["Type"]) != action["Type"]:
            row["Type"] = str(action["Type"])
            said.append(f"sets the type of {action['Action']} to {action['Type']}")
    return said


def sequence_changes(name, entries, rows):
    """One sequence table's relative Custom rows numbered right before or
    after the action each names, which may itself be one of them; what
    changed, in words."""
    numbers = {row["Action"]: int(row["Sequence"]) for row in rows}
    pending = [e for e in entries if "Sequence" not in e]
    for entry in pending:
        if entry["Action"] not in numbers:
            raise SourceError(f"wixl wrote no {name} row for {entry['Action']}")
    # wixl's numbers of the rows still to be placed are no one's.
    placed = {a: n for a, n in numbers.items() if a not in {e["Action"] for e in pending}}
    said = []
    while pending:
        ready = [e for e in pending if (e.get("Before") or e.get("After")) in placed]
        if not ready:
            entry = pending[0]
            neighbour = entry.get("Before") or entry.get("After")
            if neighbour in {e["Action"] for e in pending}:
                raise SourceError(f"{entry['Action']} is placed next to {neighbour}, which is "
                                  f"placed in turn, in a circle, next to it or its like in "
                                  f"the {name}")
            raise SourceError(f"{entry['Action']} is placed next to {neighbour}, which is not "
                              f"in the {name}")
        for entry in ready:
            neighbour = entry.get("Before") or entry.get("After")
            number = placed[neighbour] + (-1 if "Before" in entry else 1)
            taken = [a for a, n in placed.items() if n == number]
            if taken:
                raise SourceError(f"{entry['Action']}: number {number}, next to {neighbour} "
                                  f"in the {name}, is taken by {taken[0]}")
            placed[entry["Action"]] = number
            pending.remove(entry)
            if numbers[entry["Action"]] != number:
                for row in rows:
                    if row["Action"] == entry["Action"]:
                        row["Sequence"] = str(number)
                said.append(f"moves {entry['Action']} to {number}")
    return said


def changes(source, msiinfo, msi):
    """What to import: [(table, its IDT text, what changed in words)], the
    tables wixl got right left out. Nothing is written here."""
    _, actions, scheduled = read(source)
    out = []
    header, rows = export(msiinfo, msi, "CustomAction")
    said = action_changes(actions, rows)
    if said:
        out.append(("CustomAction", idt(header, rows), said))
    for name, entries in scheduled.items():
        header, rows = export(msiinfo, msi, name)
        said = sequence_changes(name, entries, rows)
        if said:
            out.append((name, idt(header, rows), said))
    return out


def lines(msi, todo):
    """What the step prints: a line for each table it imports."""
    return [f"msibuild {msi} -i {name}.idt: {', '.join(said)}" for name, _, said in todo]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--msibuild", default="msibuild")
    parser.add_argument("--msiinfo", default="msiinfo")
    parser.add_argument("--for-wixl", metavar="OUT")
    parser.add_argument("files", nargs="+", metavar="MSI WXS")
    args = parser.parse_args()
    if len(args.files) != (1 if args.for_wixl else 2):
        parser.error("give MSI and WXS, or --for-wixl OUT and WXS")
    args.wxs = args.files[-1]
    try:
        if args.for_wixl:
            for_wixl(args.wxs, args.for_wixl)
            return 0
        args.msi = args.files[0]
        todo = changes(args.wxs, args.msiinfo, args.msi)
    except SourceError as error:
        print(f"{args.wxs}: {error}", file=sys.stderr)
        return 1
    # Every table is worked out before the first is written, and written
    # into a copy that replaces the MSI only once every import has gone in:
    # a refusal, or an msibuild that fails half-way, leaves the MSI as wixl
    # wrote it.
    msi = Path(args.msi)
    with tempfile.TemporaryDirectory(dir=msi.resolve().parent, prefix=".step-") as scratch:
        copy = Path(scratch) / msi.name
        shutil.copy2(msi, copy)
        for (name, text, _), line in zip(todo, lines(args.msi, todo)):
            print(line)
            path = Path(scratch) / f"{name}.idt"
            path.write_bytes(text)
            result = subprocess.run([args.msibuild, str(copy), "-i", str(path)], timeout=60)
            if result.returncode != 0:
                print(f"{args.msi}: msibuild -i {name}.idt failed ({result.returncode}); "
                      f"{args.msi} is left as it was", file=sys.stderr)
                return 1
        os.replace(copy, msi)
    return 0


if __name__ == "__main__":
    sys.exit(main())
