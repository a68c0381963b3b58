// The gate's dialogue against the stand-in desktop: which scans and boxes
// come in which order for each way a user can answer, and that every way
// out ends with status 0.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop.h"
#include "devstudio_scan.h"
#include "gate_summary.h"

namespace {

enum Action { Nothing, CloseStudio };

struct Reply {
    int button;            // what the box returns
    Action whileUp = Nothing; // what the user does before answering
};

struct DialogueCase {
    const char *name;
    bool openAtStart;          // Developer Studio open when the gate starts
    int openAfterScan;         // started right after this scan; 0 never
    std::vector<Reply> replies; // one per box, in turn
    const char *expected;      // what the gate did, in order
    bool endsProcess;          // the gate ends the process itself
};

constexpr int kCannotShow = 0;
constexpr int kNoWindow = -1; // the box's window could not be made
constexpr int kYes = 6; // neither OK nor Cancel: counts as OK

// Rows wider than the line limit, kept one to a line.
// clang-format off
const DialogueCase kCases[] = {
    // name                       open  after  replies                                      expected                                        ends
    {"never open", false, 0, {}, "scan scan", false},
    {"cancel in the warning", true, 0, {{IDCANCEL}}, "scan warn", true},
    {"closed, then OK", true, 0, {{IDOK, CloseStudio}}, "scan warn scan", false},
    {"OK while open, repeatedly", true, 0,
     {{IDOK}, {IDOK}, {IDOK}, {IDOK, CloseStudio}},
     "scan warn scan err scan err scan err scan", false},
    {"cancel in the error box", true, 0, {{IDOK}, {IDOK}, {IDCANCEL}}, "scan warn scan err scan err", false},
    {"closed during an error box", true, 0, {{IDOK}, {IDOK, CloseStudio}}, "scan warn scan err scan", false},
    {"started after the first scan", false, 1, {{IDOK, CloseStudio}}, "scan scan err scan", false},
    {"started after the first scan, cancel", false, 1, {{IDCANCEL}}, "scan scan err", false},
    {"other answers count as OK", true, 0, {{kYes}, {kYes, CloseStudio}}, "scan warn scan err scan", false},
    {"warning cannot be shown, still open", true, 0, {{kCannotShow}, {IDCANCEL}}, "scan warn scan err", false},
    {"warning cannot be shown, gone", true, 0, {{kCannotShow, CloseStudio}}, "scan warn scan", false},
    {"error box cannot be shown", true, 0, {{IDOK}, {kCannotShow}}, "scan warn scan err", false},
    {"no box can be shown", false, 1, {{kCannotShow}}, "scan scan err", false},
    {"warning window not made", true, 0, {{kNoWindow}, {IDCANCEL}}, "scan warn scan err", false},
    {"error box window not made", true, 0, {{IDOK}, {kNoWindow}}, "scan warn scan err", false},
    {"no box window can be made", true, 0, {{kNoWindow}, {kNoWindow}}, "scan warn scan err", false},
};
// clang-format on

HWND studio;

void Close() { desktop::Close(studio); }
void Start() { studio = desktop::Open({"proj - " + std::string(kPhrase) + " - [gate.cpp]"}); }

void SetUpDesktop(const DialogueCase &c)
{
    desktop::Reset();
    desktop::Open({"Program Manager"});
    if (c.openAtStart)
        Start();
    desktop::Open({"Setup"});
    if (c.openAfterScan != 0)
        desktop::AfterScan(c.openAfterScan, Start);
    for (const Reply &r : c.replies)
        desktop::Answer(r.button, r.whileUp == CloseStudio ? desktop::Change(Close) : nullptr);
}

// How the child that ran the gate ended, printed by its exit processing
// (which runs whether the gate ended the process or WinMain returned).
std::optional<int> returned;

void PrintAtExit()
{
    if (returned)
        std::fprintf(stderr, "WinMain returned %d, then exit processing ran after [%s]", *returned,
                     Summary().c_str());
    else
        std::fprintf(stderr, "WinMain did not return; exit processing ran after [%s]",
                     Summary().c_str());
}

// Runs the gate in a child process, so that a gate that ends the process
// where it must go on fails the case instead of ending this test binary with
// status 0 (which ctest would count as a pass). Either way the child must end
// through the normal exit with status 0; its record tells how it got there,
// and that nothing ran after the last thing expected.
void ExpectGate(const std::function<int()> &run, const char *expected, bool endsProcess)
{
    std::string record = std::string(endsProcess ? "WinMain did not return; "
                                                 : "WinMain returned 0, then ") +
                         "exit processing ran after \\[" + expected + "\\]$";
    EXPECT_EXIT(
        {
            std::atexit(PrintAtExit);
            returned = run();
            std::exit(0);
        },
        testing::ExitedWithCode(0), record);
}

int RunGate() { return WinMain(nullptr, nullptr, nullptr, 0); }

TEST(Dialogue, Scenarios)
{
    for (const DialogueCase &c : kCases) {
        SCOPED_TRACE(c.name);
        SetUpDesktop(c);
        ExpectGate(RunGate, c.expected, c.endsProcess);
    }
}

// The command line and show state are not looked at.
TEST(Dialogue, ArgumentsIgnored)
{
    static char commandLine[] = "/S /D=C:\\Velmoric";
    desktop::Reset();
    auto run = [] {
        return WinMain(reinterpret_cast<HINSTANCE>(0x400000), nullptr, commandLine, 5);
    };
    ExpectGate(run, "scan scan", false);
}

// Each of the calls, with the scans and boxes before it, if any; then what
// the gate did and returned.
std::string CallRecord(const std::vector<desktop::SystemCall> &calls, int status)
{
    std::string out;
    for (const desktop::SystemCall &call : calls) {
        out += out.empty() ? "" : " ";
        out += call.call;
        if (call.eventsBefore != 0)
            out += " after " + std::to_string(call.eventsBefore) + " scans and boxes";
    }
    const std::string did = Summary();
    return out + ", then " + (did.empty() ? "nothing" : did) + ", returned " +
           std::to_string(status);
}

// Runs the gate in a child, as ExpectGate does, which compares the record
// for itself and says what it got.
void ExpectRecord(std::vector<desktop::SystemCall> (*calls)(), const std::string &want)
{
    EXPECT_EXIT(
        {
            int status = RunGate();
            std::string got = CallRecord(calls(), status);
            std::fprintf(stderr, "%s", got == want ? "as expected" : ("got " + got).c_str());
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^as expected$");
}

// Before its first scan the gate sets where every DLL it loads from then on
// is looked for: the system folder only where the system offers that, else
// at least not the current folder. Developer Studio is open, so both boxes
// come, each loading DLLs on demand. In a child, as ExpectGate runs it, which
// compares for itself and says what it got.
TEST(Dialogue, DllSearchRestrictedBeforeFirstScan)
{
    using desktop::DefaultDllDirectories;
    const struct {
        const char *name;
        DefaultDllDirectories support;
        const char *calls; // in order, each before the first scan
    } cases[] = {
        // name                               support     calls
        {"Windows 8 on, 7 with the update", DefaultDllDirectories::Offered,
         "SetDefaultDllDirectories(0x800)"},
        {"Vista, 7 without the update", DefaultDllDirectories::Missing, "SetDllDirectoryA(\"\")"},
        {"there but failing", DefaultDllDirectories::Failing,
         "SetDefaultDllDirectories(0x800) SetDllDirectoryA(\"\")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        desktop::Reset();
        desktop::SetDefaultDllDirectoriesSupport(c.support);
        Start();
        desktop::Answer(IDOK);
        desktop::Answer(IDCANCEL);
        ExpectRecord(desktop::SearchCalls,
                     std::string(c.calls) + ", then scan warn scan err, returned 0");
    }
}

std::vector<desktop::SystemCall> AllSystemCalls() { return desktop::SystemCalls(); }

// Where the gate's window station is not visible no one can answer a box, so
// it shows none and ends at once with 0, having asked the station's flags
// right after restricting the DLL search, before its first scan. Where the
// flags say visible, or cannot be read, the dialogue is as always. Developer
// Studio is open: a gate that scans shows the warning and then the error box.
TEST(Dialogue, InvisibleStationShowsNoBox)
{
    const char kAsked[] = "SetDefaultDllDirectories(0x800) "
                          "GetUserObjectInformationA(station, UOI_FLAGS, 12 bytes)";
    const char kDialogue[] = ", then scan warn scan err, returned 0";
    const char kNothing[] = ", then nothing, returned 0";
    const struct {
        const char *name;
        desktop::Station station;
        const char *asked; // the calls before the first scan
        const char *after; // what the gate did then
    } cases[] = {
        // name                              exists queryFails flags        asked   after
        {"visible (WinSta0)", {true, false, WSF_VISIBLE}, kAsked, kDialogue},
        {"not visible (a service's)", {true, false, 0}, kAsked, kNothing},
        {"visible among other bits", {true, false, 0xffffffffU}, kAsked, kDialogue},
        {"other bits, not visible", {true, false, ~WSF_VISIBLE}, kAsked, kNothing},
        {"the flags cannot be read", {true, true, 0}, kAsked, kDialogue},
        {"no station", {false, false, 0},
         "SetDefaultDllDirectories(0x800) GetUserObjectInformationA(NULL, UOI_FLAGS, 12 bytes)",
         kDialogue},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        desktop::Reset();
        desktop::SetStation(c.station);
        Start();
        desktop::Answer(IDOK);
        desktop::Answer(IDCANCEL);
        ExpectRecord(AllSystemCalls, std::string(c.asked) + c.after);
    }
}

} // namespace

namespace {

// A gate that shows more boxes than the test answers, or never stops
// scanning, must fail the test at once rather than hang it.
TEST(StandinDesktop, RunawayGateFailsAtOnce)
{
    struct {
        const char *name;
        void (*run)();
        const char *message;
    } const cases[] = {
        // Lambdas kept on their rows.
        // clang-format off
        // name              run                                                   message
        {"unanswered box", [] { MessageBoxA(nullptr, "t", "c", MB_OKCANCEL); }, "no answer for"},
        {"endless scanning", [] { for (;;) IsDevStudioOpen(); }, "too many scans"},
    };
        // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        desktop::Reset();
        EXPECT_DEATH(c.run(), c.message);
    }
}

} // namespace
