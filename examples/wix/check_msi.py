#!/usr/bin/env python3
"""Checks that the example MSI runs the gate as its WiX source says: the
gate's bytes in the Binary table; the CustomAction row that the source's own
CustomAction element stands for, which must wait for the gate and check how
it ended (Return="check", Execute="immediate"); scheduled in the execute
sequence where its Custom element places it (before InstallValidate, the
last action before the one it names), under its condition. Read with
msiinfo; wixl's exit status does not tell.

  check_msi.py [--msiinfo PATH] MSI GATE_EXE WXS
"""
import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
import wxs  # noqa: E402


def table(msiinfo, msi, name):
    """The rows of a table as dicts; msiinfo writes column names, column
    types and the table's name and keys before them."""
    # In a folder of its own: the export of a table with streams also
    # writes them out as files, into a folder named after the table.
    with tempfile.TemporaryDirectory() as scratch:
        out = subprocess.run([msiinfo, "export", str(Path(msi).resolve()), name], check=True,
                             capture_output=True, text=True, timeout=60, cwd=scratch).stdout
    lines = out.splitlines()
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:]]


def problems(msiinfo, msi, gate, source):
    binaries, actions, scheduled = wxs.read(source)
    keys = [key for key, file in binaries.items() if Path(file).name == Path(gate).name]
    if len(keys) != 1:
        return [f"{source} carries {Path(gate).name} in {len(keys)} Binary rows, not 1"]
    binary = keys[0]
    ours = [a for a in actions if a["Source"] == binary]
    if len(ours) != 1:
        return [f"{source} has {len(ours)} CustomAction elements that run Binary {binary}, not 1"]
    want = {k: str(v) for k, v in ours[0].items()}
    action = want["Action"]
    found = []
    # The installer must wait for the gate before it goes on, and at once:
    # a deferred action would only run from the script, after InstallValidate.
    # And in every install, so with none of the scheduling options (Execute
    # firstSequence, oncePerProcess, secondSequence): firstSequence skips it
    # once the UI sequence has run (a double-click), secondSequence unless it
    # has (/qn, /qb).
    if ours[0]["Type"] & (wxs.ASYNC | wxs.CONTINUE | wxs.IN_SCRIPT | wxs.CLIENT_REPEAT):
        found.append(f"{source}: {action} has type {ours[0]['Type']:#x}: the installer does "
                     f"not run the gate in every install, wait for it and check its end "
                     f"there and then (Return=\"check\", Execute=\"immediate\")")

    rows = [row for row in table(msiinfo, msi, "CustomAction") if row["Action"] == action]
    if len(rows) != 1 or {k: rows[0].get(k) for k in want} != want:
        found.append(f"CustomAction table: {rows}, want one row {want}")

    if not any(row["Name"] == binary for row in table(msiinfo, msi, "Binary")):
        found.append(f"Binary table has no row {binary!r}")
    else:
        stream = subprocess.run([msiinfo, "extract", msi, f"Binary.{binary}"], check=True,
                                capture_output=True, timeout=60).stdout
        if stream != Path(gate).read_bytes():
            found.append(f"Binary.{binary} ({len(stream)} bytes) is not {gate}")

    entries = [e for e in scheduled if e["Action"] == action]
    sequence = {row["Action"]: row for row in table(msiinfo, msi, "InstallExecuteSequence")}
    row = sequence.get(action)
    validate = sequence.get("InstallValidate")
    if len(entries) != 1 or row is None or validate is None:
        found.append(f"{source} schedules {action} {len(entries)} times in the "
                     f"InstallExecuteSequence; the MSI: {action} {row}, InstallValidate {validate}")
        return found
    entry = entries[0]
    number = int(row["Sequence"])
    if row["Condition"].strip() != entry["Condition"]:
        found.append(f"{action} has condition {row['Condition']!r}, not {entry['Condition']!r}")
    # Before anything is copied, whatever the source says.
    if number >= int(validate["Sequence"]):
        found.append(f"{action} at {number}, not before InstallValidate at {validate['Sequence']}")
    # Where the source places it: the last action before (or the first after)
    # the one it names.
    others = {a: int(r["Sequence"]) for a, r in sequence.items() if a != action}
    neighbour = entry.get("Before") or entry.get("After")
    if neighbour not in others:
        found.append(f"{action} is placed next to {neighbour}, which is not in the sequence")
    elif "Before" in entry:
        earlier = [n for n in others.values() if n < others[neighbour]]
        if not number < others[neighbour] or any(n >= number for n in earlier):
            found.append(f"{action} at {number} is not the last action before {neighbour} "
                         f"at {others[neighbour]} (the last other action before it is at {max(earlier, default=None)})")
    else:
        later = [n for n in others.values() if n > others[neighbour]]
        if not number > others[neighbour] or any(n <= number for n in later):
            found.append(f"{action} at {number} is not the first action after {neighbour} "
                         f"at {others[neighbour]}")
    # Not in the UI sequence as well: in a full UI install it would ask twice.
    if any(row["Action"] == action for row in table(msiinfo, msi, "InstallUISequence")):
        found.append(f"{action} is in the InstallUISequence too")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--msiinfo", default="msiinfo")
    parser.add_argument("msi")
    parser.add_argument("gate")
    parser.add_argument("wxs")
    args = parser.parse_args()
    try:
        found = problems(args.msiinfo, args.msi, args.gate, args.wxs)
    except wxs.SourceError as error:
        found = [f"{args.wxs}: {error}"]
    for problem in found:
        print(f"{args.msi}: {problem}", file=sys.stderr)
    if found:
        print(f"{args.msi} does not run the gate as {args.wxs} says", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
