#!/usr/bin/env python3
"""Builds an MSI with wixl from a WiX 3 source that runs the gate and the
check (by <?include devstudio-gate.wxi ?>, or by its own elements), in the
one command that stands for the steps wixl needs around it:

  build_msi.py [-D NAME=VALUE]... [-a ARCH] [--wixl PATH] [--msibuild PATH]
               [--msiinfo PATH] WXS -o MSI

1. wixl -E: the source with its includes and variables resolved;
2. add_custom_actions.py --for-wixl: that source as wixl takes it;
3. wixl: the MSI as NAME.unchecked.msi, beside MSI;
4. add_custom_actions.py: what wixl leaves out or gets wrong;
5. check_msi.py: the MSI against the resolved source, and the Binary rows
   against devstudio-gate.exe and devstudio-check.dll (the files the
   source names, or --gate and --check);
6. the MSI under its final name, only once the check has passed.

Where a step fails, it stops with that step's own words and status, and no
file is left under the final name: one there from an earlier build is
removed first, as a later step would take it for this build's. Each
-D NAME=VALUE (or -DNAME=VALUE) and -a ARCH goes to both runs of wixl as
two words, -D NAME=VALUE and -a ARCH, as wixl takes them (wixl 0.101
refuses -DNAME=VALUE). Run it where wixl is to find the files the source
names. wixl's "CRITICAL **: ... assertion 'Source != NULL' failed" is
expected, as are the step's "msibuild ... -i TABLE.idt" lines (docs/msi.md).
Needs add_custom_actions.py and check_msi.py beside it.
"""
import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import add_custom_actions  # noqa: E402

GATE = "DevStudioGate"
CHECK = "DevStudioCheck"


class Stop(Exception):
    """A step failed; its status."""


def step(command, cwd=None):
    """Runs one step, its output the user's; stops where it fails."""
    result = subprocess.run([str(part) for part in command], cwd=cwd)
    if result.returncode != 0:
        raise Stop(result.returncode)


def binary_file(source, key, given):
    """The file that Binary key of the resolved source carries, unless given."""
    if given:
        return given
    binaries = add_custom_actions.read(source)[0]
    if key not in binaries:
        print(f"{source}: no Binary {key}: name the file with --{key[9:].lower()}",
              file=sys.stderr)
        raise Stop(1)
    return binaries[key]


def build(args, scratch):
    # Named as the source, as the checker's words name it.
    resolved = scratch / Path(args.wxs).name
    for_wixl = scratch / "for-wixl.wxs"
    # Apart, as wixl takes them: it refuses -DNAME=VALUE as one word.
    defines = [word for define in args.define for word in ("-D", define)] + \
        (["-a", args.arch] if args.arch else [])
    with open(resolved, "wb") as out:
        result = subprocess.run([args.wixl, "-E", *defines, args.wxs], stdout=out)
    if result.returncode != 0:
        raise Stop(result.returncode)
    python = sys.executable
    step([python, HERE / "add_custom_actions.py", "--for-wixl", for_wixl, resolved])
    # Beside the final MSI, so that the rename never crosses a file system.
    unchecked = args.output.with_name(f"{args.output.stem}.unchecked.msi")
    try:
        step([args.wixl, *defines, "-o", unchecked, for_wixl])
        step([python, HERE / "add_custom_actions.py", "--msibuild", args.msibuild,
              "--msiinfo", args.msiinfo, unchecked, resolved])
        gate = binary_file(resolved, GATE, args.gate)
        check = binary_file(resolved, CHECK, args.check)
        # From the folder of the resolved source, which its words then name
        # as the author's source is named.
        step([python, HERE / "check_msi.py", "--msiinfo", args.msiinfo, unchecked.resolve(),
              Path(gate).resolve(), Path(check).resolve(), resolved.name], cwd=scratch)
        os.replace(unchecked, args.output)
    finally:
        unchecked.unlink(missing_ok=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wxs")
    parser.add_argument("-o", "--output", required=True, type=Path)
    parser.add_argument("-D", "--define", action="append", default=[], metavar="NAME=VALUE")
    parser.add_argument("-a", "--arch")
    parser.add_argument("--gate", help="the gate the MSI must carry (by default the file of "
                                       "Binary DevStudioGate)")
    parser.add_argument("--check", help="the check DLL it must carry (by default the file of "
                                        "Binary DevStudioCheck)")
    parser.add_argument("--wixl", default="wixl")
    parser.add_argument("--msibuild", default="msibuild")
    parser.add_argument("--msiinfo", default="msiinfo")
    args = parser.parse_args()
    args.output.unlink(missing_ok=True)
    try:
        with tempfile.TemporaryDirectory() as scratch:
            build(args, Path(scratch))
    except Stop as status:
        print(f"{args.wxs}: not built, {args.output} not written", file=sys.stderr)
        return status.args[0]
    print(f"{args.output}: built from {args.wxs} and checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
