"""What a WiX 3 source asks of its custom actions, read from the source
itself: the CustomAction rows the WiX toolset would write for them, and
where and under which condition the InstallExecuteSequence runs them.

Only what the example uses is understood; anything else in a CustomAction
or Custom element is an error, so that a source that asks for more is not
built as if it asked for less."""
import re
import xml.etree.ElementTree as ElementTree

NS = "{http://schemas.microsoft.com/wix/2006/wi}"

# CustomAction Type bits, as the Windows Installer defines them.
EXE_FROM_BINARY = 0x2  # msidbCustomActionTypeExe | msidbCustomActionTypeBinaryData
CONTINUE = 0x40        # msidbCustomActionTypeContinue: its exit status is not checked
ASYNC = 0x80           # msidbCustomActionTypeAsync: not waited for where it is scheduled
FIRST_SEQUENCE = 0x100    # msidbCustomActionTypeFirstSequence
ONCE_PER_PROCESS = 0x200  # msidbCustomActionTypeOncePerProcess
CLIENT_REPEAT = 0x300     # msidbCustomActionTypeClientRepeat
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

CUSTOM_ACTION_ATTRIBUTES = {"Id", "BinaryKey", "ExeCommand", "Execute", "Return", "Impersonate"}
CUSTOM_ATTRIBUTES = {"Action", "Before", "After"}

# An MSI identifier: table keys such as an action's or a binary's name.
IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_.]*$")


class SourceError(Exception):
    pass


def identifier(element, name):
    value = element.get(name)
    if value is None or not IDENTIFIER.match(value):
        raise SourceError(f"<{local(element)}> {name}={value!r} is not an MSI identifier")
    return value


def local(element):
    return element.tag[len(NS):] if element.tag.startswith(NS) else element.tag


def bits(table, element, name):
    value = element.get(name, next(iter(table)))
    if value not in table:
        raise SourceError(f"<CustomAction Id={element.get('Id')!r}> {name}={value!r}: "
                          f"not one of {', '.join(table)}")
    return table[value]


def read(path):
    """(binaries, actions, scheduled): Binary Id -> SourceFile; the
    CustomAction rows as dicts of Action, Type, Source, Target; and the
    InstallExecuteSequence's Custom elements as dicts of Action, Condition
    and Before or After."""
    root = ElementTree.parse(path).getroot()
    binaries = {identifier(b, "Id"): b.get("SourceFile", "") for b in root.iter(NS + "Binary")}
    actions = []
    for element in root.iter(NS + "CustomAction"):
        unknown = set(element.attrib) - CUSTOM_ACTION_ATTRIBUTES
        if unknown or element.get("BinaryKey") is None or element.get("ExeCommand") is None:
            raise SourceError(f"<CustomAction Id={element.get('Id')!r}>: only an exe from the "
                              f"Binary table (BinaryKey, ExeCommand) is understood here"
                              + (f", not {', '.join(sorted(unknown))}" if unknown else ""))
        action_type = (EXE_FROM_BINARY | bits(RETURN_BITS, element, "Return")
                       | bits(EXECUTE_BITS, element, "Execute")
                       | bits(IMPERSONATE_BITS, element, "Impersonate"))
        actions.append({"Action": identifier(element, "Id"), "Type": action_type,
                        "Source": identifier(element, "BinaryKey"),
                        "Target": element.get("ExeCommand")})
    scheduled = []
    for sequence in root.iter(NS + "InstallExecuteSequence"):
        for element in sequence.iter(NS + "Custom"):
            unknown = set(element.attrib) - CUSTOM_ATTRIBUTES
            placed = [name for name in ("Before", "After") if element.get(name) is not None]
            if unknown or len(placed) != 1:
                raise SourceError(f"<Custom Action={element.get('Action')!r}>: exactly one of "
                                  f"Before and After is understood here, and nothing else")
            scheduled.append({"Action": identifier(element, "Action"),
                              "Condition": (element.text or "").strip(),
                              placed[0]: identifier(element, placed[0])})
    return binaries, actions, scheduled
