// devstudio-check.dll's two entry points against the stand-in desktop: what
// each answers with Developer Studio open or not, among many windows, and
// what the Windows Installer entry point hands the installer, with msi.dll
// and without it.
#include <gtest/gtest.h>

#include <string>

#include "desktop.h"
#include "devstudio_check.h"
#include "wine/box_texts.h"

namespace {

const std::string kStudio = kPhrase; // to build titles with
constexpr unsigned kErrorMessage = 0x01000010; // INSTALLMESSAGE_ERROR | MB_OK | MB_ICONHAND
// Set once the check has looked; the recipe's error action stops the
// installation without it.
const std::string kCheckedProperty = "DevStudioChecked";
const MSIHANDLE kInstall = 0x4242;             // the installer's handle, passed through

struct DesktopCase {
    const char *name;
    int before;    // windows with other titles before Developer Studio's
    bool studio;   // its window is open
    int after;     // other windows after it
    int handed;    // windows each scan hands the callback
};

const DesktopCase kDesktops[] = {
    // name                          before   studio  after  handed
    {"no windows", 0, false, 0, 0},
    {"others only", 3, false, 0, 3},
    {"open alone", 0, true, 0, 1},
    {"open among others", 2, true, 2, 3},
    {"many windows, none of it", 5000, false, 0, 5000},
    {"many windows, it last", 5000, true, 0, 5001},
};

void SetUpDesktop(const DesktopCase &c)
{
    desktop::Reset();
    for (int i = 0; i < c.before; ++i)
        desktop::Open({"Untitled - Notepad " + std::to_string(i)});
    if (c.studio)
        desktop::Open({"proj - " + kStudio + " - [check.cpp]"});
    for (int i = 0; i < c.after; ++i)
        desktop::Open({"Output " + std::to_string(i)});
}

// What the DLL did besides its answer: one scan that handed the expected
// windows, no box of its own, no change to where its host loads DLLs from,
// every title buffer and record released.
void ExpectOneQuietScan(const DesktopCase &c)
{
    ASSERT_EQ(desktop::Events().size(), 1u) << desktop::Describe();
    EXPECT_EQ(desktop::Events()[0].kind, desktop::Event::Scan) << desktop::Describe();
    EXPECT_EQ(desktop::Events()[0].handed, c.handed) << desktop::Describe();
    EXPECT_TRUE(desktop::SearchCalls().empty())
        << "changed the DLL search: " << desktop::SearchCalls()[0].call;
    EXPECT_EQ(desktop::Heap().released, desktop::Heap().obtained) << "title buffers kept";
    EXPECT_EQ(desktop::MsiRecordsOpen(), 0) << "a record left open";
}

TEST(Check, IsDevStudioOpen)
{
    for (const DesktopCase &c : kDesktops) {
        SCOPED_TRACE(c.name);
        SetUpDesktop(c);
        // In a Windows Installer process too: this entry point never speaks.
        desktop::SetMsi({true});

        BOOL open = CheckIsDevStudioOpen();

        EXPECT_EQ(open, c.studio ? TRUE : FALSE);
        ExpectOneQuietScan(c);
        EXPECT_TRUE(desktop::MsiMessages().empty()) << desktop::MsiMessages()[0].text;
        EXPECT_TRUE(desktop::MsiProperties().empty()) << desktop::MsiProperties()[0].name;
    }
}

// count copies of piece, one after another.
std::string Repeated(const std::string &piece, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// The one property StopIfDevStudioOpen sets, on the installer's handle, or
// none when checked is false.
void ExpectChecked(bool checked)
{
    const auto &properties = desktop::MsiProperties();
    ASSERT_EQ(properties.size(), checked ? 1u : 0u);
    if (checked) {
        EXPECT_EQ(properties[0].install, kInstall);
        EXPECT_EQ(properties[0].name, kCheckedProperty);
        EXPECT_EQ(properties[0].value, "1");
    }
}

// In a custom action's process msi.dll is there: the check says it has
// looked, and while Developer Studio is open the installer is handed our
// error message, once, then the code that stops the installation.
TEST(Check, StopIfDevStudioOpenWithMsi)
{
    for (const DesktopCase &c : kDesktops) {
        SCOPED_TRACE(c.name);
        SetUpDesktop(c);
        desktop::SetMsi({true});

        UINT status = StopIfDevStudioOpen(kInstall);

        EXPECT_EQ(status, c.studio ? 1602u : 0u);
        ExpectOneQuietScan(c);
        ExpectChecked(true);
        const auto &messages = desktop::MsiMessages();
        ASSERT_EQ(messages.size(), c.studio ? 1u : 0u);
        if (c.studio) {
            EXPECT_EQ(messages[0].install, kInstall);
            EXPECT_EQ(messages[0].type, kErrorMessage) << std::hex << messages[0].type;
            EXPECT_EQ(messages[0].text, kStillOpenText);
        }
    }
}

// Without msi.dll, or without one of its calls, or without a record: no
// message, or no property, where that is what is missing; the installation
// still stops while Developer Studio is open, and the recipe's error action
// stops it where the property is not set.
TEST(Check, StopIfDevStudioOpenWithPartOfMsi)
{
    const struct {
        const char *name;
        desktop::MsiDll msi;
        bool message; // handed while Developer Studio is open
        bool checked; // the property set
        const char *text = kStillOpenText; // the message handed
    } cases[] = {
        // name                        msi: loaded  missing             recordFails  message checked
        {"msi.dll not loaded", {false}, false, false},
        {"no MsiCreateRecord", {true, "MsiCreateRecord"}, false, true},
        {"no MsiRecordSetStringA", {true, "MsiRecordSetStringA"}, false, true},
        {"no MsiProcessMessage", {true, "MsiProcessMessage"}, false, true},
        {"no MsiCloseHandle", {true, "MsiCloseHandle"}, false, true},
        {"no record to be had", {true, "", true}, false, true},
        {"no MsiSetPropertyA", {true, "MsiSetPropertyA"}, true, false},
        // our own text, as when the package sets none, naming no product:
        // its name cannot be read either
        {"no MsiGetPropertyA", {true, "MsiGetPropertyA", false, "Close it."}, true, true,
         kStillOpenUnnamedText},
    };
    const DesktopCase &open = kDesktops[3];
    const DesktopCase &closed = kDesktops[1];
    for (const auto &c : cases) {
        for (const DesktopCase *d : {&open, &closed}) {
            SCOPED_TRACE(std::string(c.name) + ", " + d->name);
            SetUpDesktop(*d);
            desktop::SetMsi(c.msi);

            UINT status = StopIfDevStudioOpen(kInstall);

            EXPECT_EQ(status, d->studio ? 1602u : 0u);
            ExpectOneQuietScan(*d);
            ExpectChecked(c.checked);
            const auto &messages = desktop::MsiMessages();
            ASSERT_EQ(messages.size(), c.message && d->studio ? 1u : 0u);
            if (!messages.empty()) {
                EXPECT_EQ(messages[0].text, c.text);
            }
        }
    }
}

// The package's own message, from DevStudioStillOpenText, shown as written:
// each character the installer formats by is escaped; ours where it sets
// none, or one longer than the DLL has room for.
TEST(Check, StillOpenTextOfThePackage)
{
    const std::string longest(1023, 'a');
    const struct {
        const char *name;
        std::string property; // DevStudioStillOpenText
        std::string handed;   // field 0 of the record
    } cases[] = {
        // name                      property                       handed
        {"not set", "", kStillOpenText},
        {"set", "Close Developer Studio, then run Bob's setup again.",
         "Close Developer Studio, then run Bob's setup again."},
        {"brackets and braces", "Close [ProductName] {now} [\\]", "Close [\\[]ProductName[\\]] "
                                                                  "[\\{]now[\\}] [\\[]\\[\\]]"},
        {"the longest there is room for", longest, longest},
        {"too long", longest + "a", kStillOpenText},
        // each escaped to four bytes: the escape's room, four times the text's
        {"the longest of brackets", std::string(1023, '['), Repeated("[\\[]", 1023)},
        {"the longest of braces", std::string(1022, '}') + "]", Repeated("[\\}]", 1022) + "[\\]]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUpDesktop(kDesktops[3]);
        desktop::SetMsi({true, "", false, c.property});

        EXPECT_EQ(StopIfDevStudioOpen(kInstall), 1602u);

        const auto &messages = desktop::MsiMessages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, c.handed);
        EXPECT_EQ(messages[0].type, kErrorMessage) << std::hex << messages[0].type;
        ExpectChecked(true);
    }
}

// Our own message names the package's ProductName, as written (escaped as
// the package's own text is), in place of the examples' Velmoric; where it
// has none, or one too long for the room with our words around it, the
// message names no product. The package's own text comes first all the same.
TEST(Check, StillOpenTextNamesTheProduct)
{
    const std::string before = "Microsoft Developer Studio is still open, so ";
    const std::string after =
        " was not installed. Close Developer Studio and run the installation again.";
    // The longest name there is room for, the message and its zero in 1,024 bytes.
    const std::string longest(1023 - before.size() - after.size(), 'O');
    const std::string brackets(longest.size(), '[');
    const struct {
        const char *name;
        std::string productName; // ProductName
        std::string property;    // DevStudioStillOpenText
        std::string handed;      // field 0 of the record
    } cases[] = {
        // name                      productName      property           handed
        {"another product", "Bob's Orrery \xe9" "dition", "",
         before + "Bob's Orrery \xe9" "dition" + after},
        {"brackets and braces", "Orrery [2] {x}", "",
         before + "Orrery [\\[]2[\\]] [\\{]x[\\}]" + after},
        {"no ProductName", "", "", kStillOpenUnnamedText},
        {"the longest there is room for", longest, "", before + longest + after},
        {"too long", longest + "O", "", kStillOpenUnnamedText},
        {"the longest, of brackets", brackets, "",
         before + Repeated("[\\[]", brackets.size()) + after},
        {"the package's own text", "Bob's Orrery", "Close it first.", "Close it first."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUpDesktop(kDesktops[3]);
        desktop::MsiDll msi{true, "", false, c.property};
        msi.productName = c.productName;
        desktop::SetMsi(msi);

        EXPECT_EQ(StopIfDevStudioOpen(kInstall), 1602u);

        const auto &messages = desktop::MsiMessages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, c.handed);
        ExpectChecked(true);
    }
}

// Each call scans afresh: the installer asks after the gate has ended, and
// again on the next attempt.
TEST(Check, EachCallScansAfresh)
{
    desktop::Reset();
    desktop::SetMsi({true});
    HWND studio = desktop::Open({kStudio});
    EXPECT_EQ(StopIfDevStudioOpen(kInstall), 1602u);
    EXPECT_EQ(CheckIsDevStudioOpen(), TRUE);
    desktop::Close(studio);
    EXPECT_EQ(StopIfDevStudioOpen(kInstall), 0u);
    EXPECT_EQ(CheckIsDevStudioOpen(), FALSE);
    EXPECT_EQ(desktop::Events().size(), 4u) << desktop::Describe();
    EXPECT_EQ(desktop::MsiMessages().size(), 1u);
    EXPECT_EQ(desktop::MsiProperties().size(), 2u);
}

} // namespace
