#!/usr/bin/env python3
"""Writes into an MSI made by wixl the custom actions its WiX source asks for,
as the WiX toolset would: wixl makes no custom action that runs an exe from
the Binary table (it says "assertion 'Source != NULL' failed", exits 0 and
leaves the CustomAction table empty), and gives the action's row in the
InstallExecuteSequence the number 1, ahead of every standard action, where
Before= or After= asked for a place next to another action.

  add_custom_actions.py [--msibuild PATH] [--msiinfo PATH] MSI WXS

Each row comes from the source's own CustomAction element (wxs.py), and
each place from its Custom element: right before (or after) the action it
names, at that action's number minus (or plus) one. Prints each statement
it runs.
"""
import argparse
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
import check_msi  # noqa: E402
import wxs  # noqa: E402


def literal(value):
    """A string as an MSI SQL literal, which has no escapes: a quote or a
    control character in it cannot be written, and fails the build."""
    if "'" in value or any(ord(c) < 0x20 for c in value):
        raise wxs.SourceError(f"{value!r} holds a quote or a control character")
    return f"'{value}'"


def place(scheduled, sequence):
    """The InstallExecuteSequence number the WiX toolset gives an action
    placed Before= or After= another one."""
    neighbour = scheduled.get("Before") or scheduled.get("After")
    if neighbour not in sequence:
        raise wxs.SourceError(f"{scheduled['Action']} is placed next to {neighbour}, "
                              f"which is not in the InstallExecuteSequence")
    number = sequence[neighbour] + (-1 if "Before" in scheduled else 1)
    taken = [action for action, n in sequence.items() if n == number]
    if taken:
        raise wxs.SourceError(f"{scheduled['Action']}: number {number}, next to {neighbour}, "
                              f"is taken by {taken[0]}")
    return number


def statements(source, msiinfo, msi):
    _, actions, scheduled = wxs.read(source)
    out = [f"INSERT INTO CustomAction (Action, Type, Source, Target) VALUES "
           f"({literal(a['Action'])}, {a['Type']}, {literal(a['Source'])}, "
           f"{literal(a['Target'])})" for a in actions]
    sequence = {row["Action"]: int(row["Sequence"])
                for row in check_msi.table(msiinfo, msi, "InstallExecuteSequence")}
    for entry in scheduled:
        if entry["Action"] not in sequence:
            raise wxs.SourceError(f"wixl wrote no InstallExecuteSequence row for "
                                  f"{entry['Action']}")
        sequence.pop(entry["Action"])
        number = place(entry, sequence)
        sequence[entry["Action"]] = number
        out.append(f"UPDATE InstallExecuteSequence SET Sequence = {number} "
                   f"WHERE Action = {literal(entry['Action'])}")
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--msibuild", default="msibuild")
    parser.add_argument("--msiinfo", default="msiinfo")
    parser.add_argument("msi")
    parser.add_argument("wxs")
    args = parser.parse_args()
    try:
        todo = statements(args.wxs, args.msiinfo, args.msi)
    except wxs.SourceError as error:
        print(f"{args.wxs}: {error}", file=sys.stderr)
        return 1
    for statement in todo:
        print(f"msibuild {args.msi} -q \"{statement}\"")
        # Should wixl one day write these rows itself, the INSERT fails on
        # the duplicate: then this step is to go.
        subprocess.run([args.msibuild, args.msi, "-q", statement], check=True, timeout=60)
    return 0


if __name__ == "__main__":
    sys.exit(main())
