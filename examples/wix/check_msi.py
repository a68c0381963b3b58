#!/usr/bin/env python3
"""Checks that an MSI runs the gate and then the check as its WiX source
says, read with msiinfo (wixl's exit status does not tell):

- the Binary rows hold the bytes of the gate and of the check DLL given;
- the CustomAction rows are the ones the source's own CustomAction
  elements stand for: the gate run from its Binary row, the check's
  DllEntry from its own; each waited for and its result checked
  (Return="check", Execute="immediate"), with no scheduling option;
- in the InstallExecuteSequence, where the source's Custom elements place
  them and before InstallValidate, the check right after the gate, both
  under the source's conditions, the check under the gate's; in the
  InstallUISequence neither.

The source's other custom actions are not looked at. Needs
add_custom_actions.py beside it, whose reading of the source it shares.

  check_msi.py [--msiinfo PATH] MSI GATE_EXE CHECK_DLL WXS
"""
import argparse
import subprocess
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import add_custom_actions as wxs  # noqa: E402

# The check DLL's entry point for the Windows Installer.
CHECK_ENTRY = "StopIfDevStudioOpen"


def binary_problems(msiinfo, msi, binaries, file):
    """The one Binary row that carries file, and what is wrong with it."""
    keys = [key for key, source in binaries.items() if Path(source).name == Path(file).name]
    if len(keys) != 1:
        return None, [f"the source carries {Path(file).name} in {len(keys)} Binary rows, not 1"]
    key = keys[0]
    if not any(row["Name"] == key for row in wxs.table(msiinfo, msi, "Binary")):
        return key, [f"Binary table has no row {key!r}"]
    stream = subprocess.run([msiinfo, "extract", msi, f"Binary.{key}"], check=True,
                            capture_output=True, timeout=60).stdout
    if stream != Path(file).read_bytes():
        return key, [f"Binary.{key} ({len(stream)} bytes) is not {file}"]
    return key, []


def action_problems(msiinfo, msi, action):
    """What is wrong with an action's CustomAction row and type."""
    found = []
    name = action["Action"]
    # The installer must wait for it before it goes on, and at once: a
    # deferred action would only run from the script, after InstallValidate.
    # And in every install, so with none of the scheduling options (Execute
    # firstSequence, oncePerProcess, secondSequence): firstSequence skips it
    # once the UI sequence has run (a double-click), secondSequence unless it
    # has (/qn, /qb).
    if action["Type"] & (wxs.ASYNC | wxs.CONTINUE | wxs.IN_SCRIPT | wxs.SCHEDULING_OPTIONS):
        found.append(f"{name} has type {action['Type']:#x}: the installer does not run it in "
                     f"every install, wait for it and check its result there and then "
                     f"(Return=\"check\", Execute=\"immediate\")")
    want = {k: str(v) for k, v in action.items() if k != "kind"}
    rows = [row for row in wxs.table(msiinfo, msi, "CustomAction") if row["Action"] == name]
    if len(rows) != 1 or {k: rows[0].get(k) for k in want} != want:
        found.append(f"CustomAction table: {rows}, want one row {want}")
    return found


def placement_problems(entry, number, others):
    """Whether a row is where its Custom element places it: the last action
    before, or the first after, the one it names."""
    action = entry["Action"]
    neighbour = entry.get("Before") or entry.get("After")
    if neighbour not in others:
        return [f"{action} is placed next to {neighbour}, which is not in the sequence"]
    if "Before" in entry:
        earlier = [n for n in others.values() if n < others[neighbour]]
        if not number < others[neighbour] or any(n >= number for n in earlier):
            return [f"{action} at {number} is not the last action before {neighbour} at "
                    f"{others[neighbour]} (the last other action before it is at "
                    f"{max(earlier, default=None)})"]
    else:
        later = [n for n in others.values() if n > others[neighbour]]
        if not number > others[neighbour] or any(n <= number for n in later):
            return [f"{action} at {number} is not the first action after {neighbour} at "
                    f"{others[neighbour]}"]
    return []


def sequence_problems(msiinfo, msi, source, gate, check):
    scheduled = wxs.read(source)[2].get("InstallExecuteSequence", [])
    sequence = {row["Action"]: row for row in wxs.table(msiinfo, msi, "InstallExecuteSequence")}
    validate = sequence.get("InstallValidate")
    found = []
    entries = {}
    numbers = {}
    for action in (gate, check):
        mine = [e for e in scheduled if e["Action"] == action]
        if len(mine) != 1 or "Sequence" in mine[0]:
            found.append(f"the source schedules {action} {len(mine)} times in the "
                         f"InstallExecuteSequence, not once Before= or After= an action")
            continue
        entry = entries[action] = mine[0]
        row = sequence.get(action)
        if row is None or validate is None:
            found.append(f"InstallExecuteSequence: {action} {row}, InstallValidate {validate}")
            continue
        number = numbers[action] = int(row["Sequence"])
        if row["Condition"].strip() != entry["Condition"]:
            found.append(f"{action} has condition {row['Condition']!r}, "
                         f"not {entry['Condition']!r}")
        # Before anything is copied, whatever the source says.
        if number >= int(validate["Sequence"]):
            found.append(f"{action} at {number}, not before InstallValidate at "
                         f"{validate['Sequence']}")
        others = {a: int(r["Sequence"]) for a, r in sequence.items() if a != action}
        found += placement_problems(entry, number, others)
    if len(numbers) == 2:
        between = sorted(a for a, r in sequence.items()
                         if numbers[gate] < int(r["Sequence"]) < numbers[check])
        if numbers[check] <= numbers[gate] or between:
            found.append(f"{check} at {numbers[check]} does not come right after {gate} at "
                         f"{numbers[gate]}" + (f": {', '.join(between)} between" if between
                                               else ""))
        if entries[check]["Condition"] != entries[gate]["Condition"]:
            found.append(f"{check} runs under {entries[check]['Condition']!r}, the gate under "
                         f"{entries[gate]['Condition']!r}: the check must run whenever the "
                         f"gate has")
    # Not in the UI sequence as well: in a full UI install it would ask twice.
    ui = {row["Action"] for row in wxs.table(msiinfo, msi, "InstallUISequence")}
    found += [f"{action} is in the InstallUISequence too" for action in (gate, check)
              if action in ui]
    return found


def problems(msiinfo, msi, gate_exe, check_dll, source):
    binaries, actions, _ = wxs.read(source)
    gate_key, found = binary_problems(msiinfo, msi, binaries, gate_exe)
    check_key, more = binary_problems(msiinfo, msi, binaries, check_dll)
    found += more
    gate = [a for a in actions if a["Source"] == gate_key and a["kind"] == "exe"]
    check = [a for a in actions if a["Source"] == check_key and a["kind"] == "dll"
             and a["Target"] == CHECK_ENTRY]
    for what, ours in (("run the gate from Binary " + str(gate_key), gate),
                       (f"call {CHECK_ENTRY} of Binary {check_key}", check)):
        if len(ours) != 1:
            found.append(f"the source has {len(ours)} CustomAction elements that {what}, "
                         f"not 1")
    if found:
        return found
    for action in (gate[0], check[0]):
        found += action_problems(msiinfo, msi, action)
    return found + sequence_problems(msiinfo, msi, source, gate[0]["Action"],
                                     check[0]["Action"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--msiinfo", default="msiinfo")
    parser.add_argument("msi")
    parser.add_argument("gate")
    parser.add_argument("check")
    parser.add_argument("wxs")
    args = parser.parse_args()
    try:
        found = problems(args.msiinfo, args.msi, args.gate, args.check, args.wxs)
    except wxs.SourceError as error:
        found = [f"{args.wxs}: {error}"]
    for problem in found:
        print(f"{args.msi}: {problem}", file=sys.stderr)
    if found:
        print(f"{args.msi} does not run the gate and the check as {args.wxs} says",
              file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
