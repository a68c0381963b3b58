"""What the C++ side states once and the harness reads from there: the
texts and styles of the gate's boxes (tests/wine/box_texts.h), as the host
tests and the helpers use them; the lines the helpers and the harness say
to each other, and the helpers' waits (tests/wine/helper_lines.h)."""
import re

from harness.run import SOURCE_DIR

WINE_TESTS = SOURCE_DIR / "tests" / "wine"


def header_constants(path):
    """The constexpr texts and numbers and the #define'd texts of a C++
    header, by name."""
    source = path.read_text()
    found = dict(re.findall(r'^#define (\w+) "([^"\\\n]*)"$', source, re.MULTILINE))
    texts = r'constexpr char (\w+)\[\] =\s*((?:"[^"\\\n]*"\s*)+);'  # no escapes in them
    for name, literals in re.findall(texts, source):
        found[name] = "".join(re.findall(r'"([^"]*)"', literals))
    for name, number in re.findall(r"constexpr unsigned (\w+) = (0x[0-9a-fA-F]+|\d+);", source):
        found[name] = int(number, 0)
    return found


# The box texts and styles, from the header the C++ tests and helpers use.
_BOX = header_constants(WINE_TESTS / "box_texts.h")
CAPTION = _BOX["kCaption"]
WARNING_TEXT = _BOX["kWarningText"]
ERROR_TEXT = _BOX["kErrorText"]
WARNING_STYLE = _BOX["kWarningStyle"]  # OK/Cancel, exclamation icon
ERROR_STYLE = _BOX["kErrorStyle"]      # OK/Cancel, stop icon
# What an installer says when Developer Studio is still open once the gate
# has ended: the check DLL's message for an MSI, the same words in the NSIS
# and Inno Setup examples.
STILL_OPEN_TEXT = _BOX["kStillOpenText"]

# Developer Studio's window as the tests and the demonstration open it: the
# phrase alone, and a title as it shows a project.
DEVSTUDIO = _BOX["kPhrase"]
PROJECT_TITLE = "Velmo - " + DEVSTUDIO + " - [gate.cpp]"

# The helpers' command and reply words (CMD_..., REPLY_..., LINE_READY),
# and their own waits, by their names in the header.
HELPER_LINES = header_constants(WINE_TESTS / "helper_lines.h")
