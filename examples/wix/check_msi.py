#!/usr/bin/env python3
"""Checks that an MSI runs the gate and then the check as its WiX source
says, read with msiinfo (wixl's exit status does not tell):

- the Binary rows hold the bytes of the gate and of the check DLL given;
- the CustomAction rows are the ones the source's own CustomAction
  elements stand for: the gate run from its Binary row, the check's
  DllEntry from its own; each waited for and its result checked
  (Return="check"), the check and the error run at once
  (Execute="immediate") and the gate either so or with firstSequence,
  with no other scheduling option;
- an error action (Error, type 19) that ends the installation, with the
  source's message, where the check has not set DevStudioChecked (its DLL
  not loaded);
- in the InstallExecuteSequence, where the source's Custom elements place
  them and before InstallValidate, the check right after the gate and the
  error right after the check, each under the source's condition; in the
  InstallUISequence the gate alone, where the source places it, as the
  last action before ExecuteAction (after every dialog: in a maintenance
  run a dialog may set REMOVE), under its condition there;
- the conditions, read as the Windows Installer reads them, in a first
  install, a repair, a change, a minor upgrade and a patch, at each UI
  level, with the UI sequence run at the full and reduced levels (4, 5)
  and firstSequence skipping the execute sequence's row then: the gate
  runs at most once, and exactly once in each but perhaps with no UI
  (UILevel 2); the check runs in each, and whenever the gate has; the
  error runs whenever the check ran and did not set DevStudioChecked;
  none of them on uninstall. A condition that names another property, or
  a feature's or component's state, cannot be judged and is refused.

Prints one line when the MSI passes; what is wrong, and a last line that
says so, when it does not.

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

# The check DLL's entry point for the Windows Installer, and the property it
# sets once it has looked.
CHECK_ENTRY = "StopIfDevStudioOpen"
CHECKED = "DevStudioChecked"

# The installs the gate and the check are for, by the properties the
# installer sets for them (the product's one feature named as ADDLOCAL's);
# and the uninstall, where neither may run. Any other property is unset.
WRITING = {
    "a first install": {},
    "a repair": {"Installed": "1", "REINSTALL": "ALL", "REINSTALLMODE": "omus"},
    "a change": {"Installed": "1", "ADDLOCAL": "Main"},
    "a minor upgrade": {"Installed": "1", "REINSTALL": "ALL", "REINSTALLMODE": "vomus"},
    "a patch": {"Installed": "1", "PATCH": "C:\\velmoric.msp", "REINSTALL": "ALL",
                "REINSTALLMODE": "omus"},
}
REMOVING = {"an uninstall": {"Installed": "1", "REMOVE": "ALL"},
            "a major upgrade's removal": {"Installed": "1", "REMOVE": "ALL",
                                          "UPGRADINGPRODUCTCODE": "{00000000-0000-0000-0000-000000000000}"}}
KNOWN = {"Installed", "REINSTALL", "REINSTALLMODE", "ADDLOCAL", "PATCH", "REMOVE",
         "UPGRADINGPRODUCTCODE", "UILevel", CHECKED}
# UILevel: 2 none (/qn), 3 basic (/qb, and /passive), 4 reduced, 5 full.
UI_LEVELS = (2, 3, 4, 5)
# The levels at which the installer runs the InstallUISequence.
UI_SEQUENCE_LEVELS = (4, 5)


class Unreadable(Exception):
    pass


# A condition's tokens: strings, numbers, comparisons (~ for no regard to
# case), parentheses, names; a feature's or component's state ($ & ! ?) and
# environment variables (%) are not read here.
TOKEN = wxs.re.compile(r'\s*(?:(?P<string>"[^"]*")|(?P<number>-?\d+)'
                       r'|(?P<op>~?(?:<>|><|<<|>>|>=|<=|=|<|>))|(?P<paren>[()])'
                       r'|(?P<name>[A-Za-z_][A-Za-z0-9_.]*)|(?P<other>\S))')
LOGICAL = ("IMP", "EQV", "XOR", "OR", "AND")  # lowest to highest, before NOT


def tokens(condition):
    out = []
    for match in TOKEN.finditer(condition):
        kind = match.lastgroup
        value = match.group(kind)
        if kind == "other":
            raise Unreadable(f"{value!r} is not read here")
        if kind == "name" and value.upper() in (*LOGICAL, "NOT"):
            kind, value = "logical", value.upper()
        out.append((kind, value))
    return out


def evaluate(condition, properties):
    """Whether condition holds with these properties set (every other one
    unset), by the Windows Installer's rules; raises Unreadable."""
    items = tokens(condition)
    if not items:
        return True  # no condition: always
    position = 0

    def peek():
        return items[position] if position < len(items) else (None, None)

    def take():
        nonlocal position
        position += 1
        return items[position - 1]

    def logical(level):
        if level == len(LOGICAL):
            return negation()
        left = logical(level + 1)
        while peek() == ("logical", LOGICAL[level]):
            take()
            right = logical(level + 1)
            left = {"IMP": not left or right, "EQV": left == right, "XOR": left != right,
                    "OR": left or right, "AND": left and right}[LOGICAL[level]]
        return left

    def negation():
        if peek() == ("logical", "NOT"):
            take()
            return not negation()
        return comparison()

    def value():
        kind, text = take()
        if kind == "string":
            return text[1:-1]
        if kind == "number":
            return int(text)
        if kind == "name":
            if text not in KNOWN:
                raise Unreadable(f"it names {text}, whose value is not known here")
            return properties.get(text, "")
        raise Unreadable(f"{text!r} where a value was expected")

    def comparison():
        if peek() == ("paren", "("):
            take()
            result = logical(0)
            if take() != ("paren", ")"):
                raise Unreadable("a ( is not closed")
            return result
        left = value()
        if peek()[0] != "op":
            return left not in ("", 0)  # a property: whether it is set
        op = take()[1]
        right = value()
        return compare(left, op, right)

    result = logical(0)
    if position != len(items):
        raise Unreadable(f"{items[position][1]!r} after the end")
    return result


def number(value):
    """A property's value as the installer compares it: an integer where it
    is one."""
    if isinstance(value, str) and wxs.re.fullmatch(r"-?\d+", value):
        return int(value)
    return value


def compare(left, op, right):
    left, right = number(left), number(right)
    fold = op.startswith("~")
    op = op.lstrip("~")
    if isinstance(left, int) and isinstance(right, int):
        return {"=": left == right, "<>": left != right, "<": left < right, ">": left > right,
                "<=": left <= right, ">=": left >= right}.get(op, False)
    if isinstance(left, int) or isinstance(right, int):
        return op == "<>"  # a number and a string are never equal
    if fold:
        left, right = left.lower(), right.lower()
    return {"=": left == right, "<>": left != right, "<": left < right, ">": left > right,
            "<=": left <= right, ">=": left >= right, "><": right in left,
            "<<": left.startswith(right), ">>": left.endswith(right)}[op]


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


def action_problems(msiinfo, msi, action, gate=False):
    """What is wrong with an action's CustomAction row and type."""
    found = []
    name = action["Action"]
    # The installer must wait for it before it goes on, and at once: a
    # deferred action would only run from the script, after InstallValidate.
    # And in every install, so with no scheduling option, but the gate's
    # firstSequence, which runs it from the UI sequence where that has run
    # and from the execute sequence where it has not (/qb): oncePerProcess
    # and secondSequence skip it where it must run.
    allowed = wxs.FIRST_SEQUENCE if gate else 0
    if action["Type"] & (wxs.ASYNC | wxs.CONTINUE | wxs.IN_SCRIPT
                         | (wxs.SCHEDULING_OPTIONS & ~allowed)) \
            or action["Type"] & wxs.SCHEDULING_OPTIONS == wxs.CLIENT_REPEAT:
        found.append(f"{name} has type {action['Type']:#x}: the installer does not run it in "
                     f"every install, wait for it and check its result there and then "
                     f"(Return=\"check\", Execute=\"immediate\""
                     f"{' or firstSequence' if gate else ''})")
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


def sequence_problems(msiinfo, msi, source, order, first_sequence):
    """Where the rows of order (the gate, the check, the error) are and under
    which conditions."""
    scheduled = wxs.read(source)[2].get("InstallExecuteSequence", [])
    sequence = {row["Action"]: row for row in wxs.table(msiinfo, msi, "InstallExecuteSequence")}
    validate = sequence.get("InstallValidate")
    found = []
    conditions = {}
    numbers = {}
    for action in order:
        mine = [e for e in scheduled if e["Action"] == action]
        if len(mine) != 1 or "Sequence" in mine[0]:
            found.append(f"the source schedules {action} {len(mine)} times in the "
                         f"InstallExecuteSequence, not once Before= or After= an action")
            continue
        entry = mine[0]
        conditions[action] = entry["Condition"]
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
    for first, then in zip(order, order[1:]):
        if first in numbers and then in numbers:
            between = sorted(a for a, r in sequence.items()
                             if numbers[first] < int(r["Sequence"]) < numbers[then])
            if numbers[then] <= numbers[first] or between:
                found.append(f"{then} at {numbers[then]} does not come right after {first} at "
                             f"{numbers[first]}" + (f": {', '.join(between)} between"
                                                    if between else ""))
    ui_found, ui_condition = ui_problems(msiinfo, msi, source, order)
    found += ui_found
    if len(conditions) == len(order) and not ui_found:
        found += condition_problems(ui_condition, first_sequence,
                                    *(conditions[a] for a in order), *order)
    return found


def ui_problems(msiinfo, msi, source, order):
    """Where the gate is in the InstallUISequence (the process that shows
    the UI runs it there, so its box can come to the front) and under which
    condition; the check and the error must not be there: only the execute
    sequence runs in every install."""
    gate = order[0]
    scheduled = wxs.read(source)[2].get("InstallUISequence", [])
    sequence = {row["Action"]: row for row in wxs.table(msiinfo, msi, "InstallUISequence")}
    found = [f"{action} is in the InstallUISequence" for action in order[1:]
             if action in sequence]
    mine = [e for e in scheduled if e["Action"] == gate]
    if len(mine) != 1 or "Sequence" in mine[0]:
        return found + [f"the source schedules {gate} {len(mine)} times in the "
                        f"InstallUISequence, not once Before= or After= an action: with a "
                        f"full UI it must run there, in the process that shows the UI"], None
    entry = mine[0]
    row, execute = sequence.get(gate), sequence.get("ExecuteAction")
    if row is None or execute is None:
        return found + [f"InstallUISequence: {gate} {row}, ExecuteAction {execute}"], None
    number = int(row["Sequence"])
    if row["Condition"].strip() != entry["Condition"]:
        found.append(f"{gate} has condition {row['Condition']!r} in the InstallUISequence, "
                     f"not {entry['Condition']!r}")
    others = {a: int(r["Sequence"]) for a, r in sequence.items() if a != gate}
    found += placement_problems(entry, number, others)
    # After the dialogs, which may set REMOVE (a maintenance run's Remove
    # button), and every other action; before the execute sequence.
    between = sorted(a for a, n in others.items() if number < n < others["ExecuteAction"])
    if number >= others["ExecuteAction"] or between:
        found.append(f"{gate} at {number} in the InstallUISequence is not the last action "
                     f"before ExecuteAction at {others['ExecuteAction']}"
                     + (f": {', '.join(between)} between" if between else ""))
    return found, entry["Condition"]


def condition_problems(gate_ui_if, first_sequence, gate_if, check_if, error_if,
                       gate, check, error):
    """The conditions in every install and uninstall, at every UI level:
    what runs that must not, and what does not run that must. The UI
    sequence runs at the full and reduced levels; there the gate's row in
    the execute sequence is skipped if it has firstSequence."""
    try:
        found = []
        for what, properties in {**WRITING, **REMOVING}.items():
            writes = what in WRITING
            for level in UI_LEVELS:
                state = dict(properties, UILevel=str(level))
                ui = level in UI_SEQUENCE_LEVELS
                gate_runs = ((ui and evaluate(gate_ui_if, state))
                             + (not (ui and first_sequence) and evaluate(gate_if, state)))
                check_runs = evaluate(check_if, state)
                # Unless the check ran and said so, the error ends the install.
                unchecked = evaluate(error_if, state)
                checked = evaluate(error_if, dict(state, **{CHECKED: "1"}))
                where = f"in {what} at UILevel {level}"
                conditions = f"({gate_ui_if!r} in the UI sequence, {gate_if!r})"
                if writes and not check_runs:
                    found.append(f"{check} does not run {where} ({check_if!r})")
                if gate_runs > 1:
                    found.append(f"{gate} runs twice {where} {conditions}: in the UI sequence "
                                 f"and again in the execute sequence, which firstSequence "
                                 f"would skip")
                if writes and level > 2 and not gate_runs:
                    found.append(f"{gate} does not run {where} {conditions}; only with no UI "
                                 f"(UILevel 2) may it be left out")
                if gate_runs and not check_runs:
                    found.append(f"{gate} runs {where} but {check} does not: the check must "
                                 f"run whenever the gate has")
                if not writes:
                    found += [f"{action} runs {where}" for action, on
                              in ((gate, gate_runs), (check, check_runs)) if on]
                if unchecked != check_runs or checked:
                    found.append(f"{error} ({error_if!r}) {where} runs "
                                 f"{'' if unchecked else 'not '}without {CHECKED}, "
                                 f"{'' if checked else 'not '}with it: it must run exactly "
                                 f"when {check} has run and not set {CHECKED}")
        return found
    except Unreadable as problem:
        return [f"a condition of {gate}, {check} or {error} cannot be judged here: {problem} "
                f"(conditions {gate_ui_if!r}, {gate_if!r}, {check_if!r}, {error_if!r})"]


def problems(msiinfo, msi, gate_exe, check_dll, source):
    binaries, actions, _ = wxs.read(source)
    gate_key, found = binary_problems(msiinfo, msi, binaries, gate_exe)
    check_key, more = binary_problems(msiinfo, msi, binaries, check_dll)
    found += more
    gate = [a for a in actions if a["Source"] == gate_key and a["kind"] == "exe"]
    check = [a for a in actions if a["Source"] == check_key and a["kind"] == "dll"
             and a["Target"] == CHECK_ENTRY]
    error = [a for a in actions if a["kind"] == "error"]
    for what, ours in (("run the gate from Binary " + str(gate_key), gate),
                       (f"call {CHECK_ENTRY} of Binary {check_key}", check),
                       ("end the installation with an error (Error=)", error)):
        if len(ours) != 1:
            found.append(f"the source has {len(ours)} CustomAction elements that {what}, "
                         f"not 1")
    if found:
        return found
    found += action_problems(msiinfo, msi, gate[0], gate=True)
    for action in (check[0], error[0]):
        found += action_problems(msiinfo, msi, action)
    first_sequence = gate[0]["Type"] & wxs.SCHEDULING_OPTIONS == wxs.FIRST_SEQUENCE
    return found + sequence_problems(msiinfo, msi, source, [gate[0]["Action"], check[0]["Action"],
                                                            error[0]["Action"]], first_sequence)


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
        return 1
    print(f"{args.msi} runs the gate and the check as {args.wxs} says")
    return 0


if __name__ == "__main__":
    sys.exit(main())
