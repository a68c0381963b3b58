#!/usr/bin/env python3
"""Checks that the example MSI runs the gate as its source says: the gate's
bytes in the Binary table, a synchronous custom action (type 2) that runs
them, scheduled in the execute sequence before InstallValidate under the
condition NOT Installed. Read with msiinfo; wixl's exit status does not tell.

  check_msi.py [--msiinfo PATH] MSI GATE_EXE
"""
import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

ACTION = "AskToCloseDevStudio"
BINARY = "DevStudioGate"
CONDITION = "NOT Installed"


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


def problems(msiinfo, msi, gate):
    found = []
    actions = [row for row in table(msiinfo, msi, "CustomAction") if row["Action"] == ACTION]
    want = {"Action": ACTION, "Type": "2", "Source": BINARY, "Target": ""}
    if len(actions) != 1 or {k: actions[0].get(k) for k in want} != want:
        found.append(f"CustomAction table: {actions}, want one row {want}")

    if not any(row["Name"] == BINARY for row in table(msiinfo, msi, "Binary")):
        found.append(f"Binary table has no row {BINARY!r}")
    else:
        stream = subprocess.run([msiinfo, "extract", msi, f"Binary.{BINARY}"], check=True,
                                capture_output=True, timeout=60).stdout
        if stream != Path(gate).read_bytes():
            found.append(f"Binary.{BINARY} ({len(stream)} bytes) is not {gate}")

    sequence = {row["Action"]: row for row in table(msiinfo, msi, "InstallExecuteSequence")}
    ours = sequence.get(ACTION)
    validate = sequence.get("InstallValidate")
    if ours is None or validate is None:
        found.append(f"InstallExecuteSequence: {ACTION} {ours}, InstallValidate {validate}")
    else:
        if ours["Condition"] != CONDITION:
            found.append(f"{ACTION} has condition {ours['Condition']!r}, not {CONDITION!r}")
        if int(ours["Sequence"]) >= int(validate["Sequence"]):
            found.append(f"{ACTION} at {ours['Sequence']}, not before InstallValidate "
                         f"at {validate['Sequence']}")
    # Not in the UI sequence as well: in a full UI install it would ask twice.
    if any(row["Action"] == ACTION for row in table(msiinfo, msi, "InstallUISequence")):
        found.append(f"{ACTION} is in the InstallUISequence too")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--msiinfo", default="msiinfo")
    parser.add_argument("msi")
    parser.add_argument("gate")
    args = parser.parse_args()
    found = problems(args.msiinfo, args.msi, args.gate)
    for problem in found:
        print(f"{args.msi}: {problem}", file=sys.stderr)
    if found:
        print(f"{args.msi} does not run the gate as velmoric.wxs says", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
