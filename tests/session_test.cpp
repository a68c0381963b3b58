// The check's look beyond its own desktop against the stand-in sessions: on a
// window station that no one can see, which sessions it looks at, how it
// starts each probe as the user there, what it answers when a session cannot
// be looked at, its asking of the users by the gate, and that it leaves
// nothing behind.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "desktop.h"
#include "devstudio_check.h"
#include "sessions.h"
#include "user_sessions.h"
#include "wine/box_texts.h"

namespace {

const std::string kStudio = kPhrase;
const MSIHANDLE kInstall = 0x4242;
constexpr unsigned kErrorMessage = 0x01000010; // INSTALLMESSAGE_ERROR | MB_OK | MB_ICONHAND
constexpr unsigned kInfoMessage = 0x04000000;  // INSTALLMESSAGE_INFO: the log alone

// What the stand-in's system looks like.
const std::wstring kSystemFolder = L"C:\\Windows\\system32";
const std::wstring kRundll32 = kSystemFolder + L"\\rundll32.exe";
const std::wstring kFolderStart = L"C:\\Windows\\Temp\\devstudio-gate-";
// The gate as an installer wrote it out, which the stand-in's CopyFileW has.
const wchar_t kGate[] = L"C:\\Windows\\Temp\\nsA1B2.tmp\\devstudio-gate.exe";
// SYSTEM and Administrators all, signed-in users read and run, not inherited.
const std::wstring kFolderDacl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;AU)";

// Station flags: WinSta0 of a user's session, and a service's.
const desktop::Station kSeen = {};
const desktop::Station kUnseen = {true, false, 0};

constexpr DWORD P = ProbeWaitMs;
constexpr DWORD E = AskEndWaitMs;

// A session in the table: a user there, nothing open, unless told.
// clang-format off
struct S : sessions::Session {
    explicit S(DWORD id) : Session{id} {}
    S In(WTS_CONNECTSTATE_CLASS s) const { S c = *this; c.state = s; return c; }
    S NoUser() const { S c = *this; c.user = false; return c; }
    S Studio() const { S c = *this; c.studio = true; return c; }
    S TokenError(DWORD e) const { S c = *this; c.tokenError = e; return c; }
    S StartError(DWORD e) const { S c = *this; c.startError = e; return c; }
    S Hangs() const { S c = *this; c.probeHangs = true; return c; }
    S Status(DWORD s) const { S c = *this; c.probeStatus = s; return c; }
    S Closes() const { S c = *this; c.closesWhenAsked = true; return c; }
    S NeverAnswers() const { S c = *this; c.neverAnswers = true; return c; }
};
// clang-format on

bool Invisible(const desktop::Station &station)
{
    return station.exists && !station.queryFails && (station.flags & WSF_VISIBLE) == 0;
}

std::string Narrow(const std::wstring &text)
{
    std::string out;
    for (wchar_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// The sessions the check started rundll32 in with the given entry, in order.
std::vector<DWORD> StartedIn(const wchar_t *entry)
{
    std::vector<DWORD> ids;
    for (const sessions::Start &start : sessions::Starts())
        if (start.command.find(std::wstring(L",") + entry) != std::wstring::npos)
            ids.push_back(start.session);
    return ids;
}

// Every start: the session's own token and its user's environment, rundll32
// by its full path in the system folder, the copy of the DLL in the folder
// the check made, quoted, on the user's interactive desktop, no handle
// inherited, the system folder as the current one.
void ExpectStartsAsUser()
{
    for (const sessions::Start &start : sessions::Starts()) {
        SCOPED_TRACE("session " + std::to_string(start.session) + ": " + Narrow(start.command));
        ASSERT_EQ(sessions::Folders().size(), 1u) << "no folder for the probe";
        const std::wstring dll = sessions::Folders()[0].path + L"\\devstudio-check.dll";
        EXPECT_TRUE(start.userToken);
        EXPECT_TRUE(start.userEnvironment) << "not the environment of this session's user";
        EXPECT_EQ(start.application, kRundll32);
        const std::wstring head = L"\"" + kRundll32 + L"\" \"" + dll + L"\",";
        ASSERT_EQ(start.command.compare(0, head.size(), head), 0);
        const std::wstring entry = start.command.substr(head.size());
        const std::wstring ask = L"AskDevStudioUser Global\\devstudio-gate-";
        EXPECT_TRUE(entry == L"ProbeDevStudio" || entry.compare(0, ask.size(), ask) == 0)
            << Narrow(entry);
        EXPECT_EQ(start.desktop, L"winsta0\\default");
        EXPECT_FALSE(start.inheritHandles);
        EXPECT_NE(start.flags & CREATE_UNICODE_ENVIRONMENT, 0u) << std::hex << start.flags;
        EXPECT_EQ(start.currentFolder, kSystemFolder);
    }
}

// The folder, where one was made, with its own DACL in the temporary
// folder; afterwards none of it left, no handle open, no system DLL still
// loaded, no process still running; the system DLLs, where the look needed
// them, loaded by their full path in the system folder.
void ExpectFolderAndCleanUp(bool folder, bool loaded)
{
    ASSERT_EQ(sessions::Folders().size(), folder ? 1u : 0u) << sessions::Describe();
    if (folder) {
        EXPECT_EQ(sessions::Folders()[0].path.compare(0, kFolderStart.size(), kFolderStart), 0)
            << Narrow(sessions::Folders()[0].path);
        EXPECT_EQ(sessions::Folders()[0].dacl, kFolderDacl);
    }
    const auto left = sessions::Left();
    EXPECT_TRUE(left.empty()) << "left behind: " << Narrow(left[0]);
    EXPECT_EQ(sessions::HandlesOpen(), 0) << sessions::Describe();
    EXPECT_EQ(sessions::ModulesLoaded(), 0);
    EXPECT_EQ(sessions::LeftRunning(), 0) << sessions::Describe();
    const std::vector<std::wstring> system =
        loaded ? std::vector<std::wstring>{kSystemFolder + L"\\wtsapi32.dll",
                                           kSystemFolder + L"\\userenv.dll",
                                           kSystemFolder + L"\\advapi32.dll"}
               : std::vector<std::wstring>{};
    EXPECT_EQ(sessions::Loaded(), system);
}

struct LookCase {
    const char *name;
    desktop::Station station;
    bool ownStudio; // Developer Studio on the check's own desktop
    sessions::System system;
    int result;                // LookForDevStudio's answer, and IsDevStudioOpen's
    std::vector<DWORD> probed; // the sessions a probe was started in, in order
    std::vector<DWORD> waits;  // every wait's timeout, in order
    bool folder;               // the probe's folder made
    std::string reason;        // with 2; empty otherwise
};

void SetUp(const LookCase &c)
{
    desktop::Reset();
    desktop::SetStation(c.station);
    sessions::Set(c.system);
    desktop::Open({"Untitled - Notepad"});
    if (c.ownStudio)
        desktop::Open({"proj - " + kStudio + " - [check.cpp]"});
}

void RunLook(const LookCase &c)
{
    SCOPED_TRACE(c.name);
    SetUp(c);
    char reason[256] = "(untouched)";

    int result = LookForDevStudio(nullptr, 0, reason, sizeof reason);

    EXPECT_EQ(result, c.result) << sessions::Describe() << "reason: " << reason;
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(StartedIn(L"ProbeDevStudio"), c.probed) << sessions::Describe();
    EXPECT_TRUE(StartedIn(L"AskDevStudioUser").empty()) << sessions::Describe();
    EXPECT_EQ(sessions::Waits(), c.waits) << sessions::Describe();
    ExpectStartsAsUser();
    ExpectFolderAndCleanUp(c.folder, Invisible(c.station) && !c.ownStudio);

    // The other entry point answers the same.
    SetUp(c);
    EXPECT_EQ(CheckIsDevStudioOpen(), c.result) << sessions::Describe();
}

// Where the station can be seen, the look is the own desktop's alone, as it
// always was; where it cannot, the users' too, unless the own desktop
// already shows Developer Studio.
TEST(Sessions, Station)
{
    // clang-format off
    const LookCase cases[] = {
        // name, station, ownStudio, {sessions...}, result, probed, waits, folder, reason
        {"seen, closed here, open in a session", kSeen, false, {{S(1).Studio()}}, 0, {}, {}, false, ""},
        {"seen, open here", kSeen, true, {{S(1)}}, 1, {}, {}, false, ""},
        // A query that fails says nothing about the station.
        {"flags unreadable", {true, true, 0}, false, {{S(1).Studio()}}, 0, {}, {}, false, ""},
        {"no station", {false}, false, {{S(1).Studio()}}, 0, {}, {}, false, ""},
        {"unseen, open here", kUnseen, true, {{S(1).Studio()}}, 1, {}, {}, false, ""},
        {"unseen, open in the session", kUnseen, false, {{S(1).Studio()}}, 1, {1}, {P}, true, ""},
        {"unseen, closed everywhere", kUnseen, false, {{S(1)}}, 0, {1}, {P}, true, ""},
        // WSF_VISIBLE alone counts.
        {"seen, other flags set", {true, false, WSF_VISIBLE | 0x100}, false, {{S(1).Studio()}}, 0, {}, {}, false, ""},
    };
    // clang-format on
    for (const LookCase &c : cases)
        RunLook(c);
}

// Which sessions are looked at: those that are active or disconnected, each
// with a user; where the list holds none, the console's.
TEST(Sessions, WhichSessions)
{
    // clang-format off
    const LookCase cases[] = {
        // name, station, ownStudio, {sessions, listFails, listsNone}, result, probed, waits, folder, reason
        {"one session, no user", kUnseen, false, {{S(1).NoUser()}}, 0, {}, {}, true, ""},
        {"services' session 0 and a user's", kUnseen, false, {{S(0).In(WTSDisconnected).NoUser(), S(1).Studio()}}, 1, {1}, {P}, true, ""},
        {"several, open in the middle one", kUnseen, false, {{S(1), S(2).Studio(), S(3)}}, 1, {1, 2, 3}, {P, P, P}, true, ""},
        {"several, closed in all", kUnseen, false, {{S(1), S(2), S(5)}}, 0, {1, 2, 5}, {P, P, P}, true, ""},
        {"open in a disconnected one", kUnseen, false, {{S(1), S(2).In(WTSDisconnected).Studio()}}, 1, {1, 2}, {P, P}, true, ""},
        {"other states not looked at", kUnseen, false, {{S(1).In(WTSConnected).Studio(), S(2).In(WTSConnectQuery).Studio(), S(3).In(WTSShadow).Studio(), S(4).In(WTSIdle).Studio(), S(65536).In(WTSListen).Studio(), S(6).In(WTSReset).Studio(), S(7).In(WTSDown).Studio(), S(8).In(WTSInit).Studio()}}, 0, {}, {}, false, ""},
        {"none listed, console session open (Wine 8)", kUnseen, false, {{S(3).Studio()}, false, true}, 1, {3}, {P}, true, ""},
        {"none listed, console session closed", kUnseen, false, {{S(3)}, false, true}, 0, {3}, {P}, true, ""},
        {"none listed, no user at the console", kUnseen, false, {{S(3).NoUser()}, false, true}, 0, {}, {}, true, ""},
        {"none listed, no console session", kUnseen, false, {{}, false, true}, 0, {}, {}, false, ""},
        {"the list fails", kUnseen, false, {{S(1).Studio()}, true}, 2, {}, {}, false, "the sessions could not be listed (WTSEnumerateSessionsW: error 5)"},
    };
    // clang-format on
    for (const LookCase &c : cases)
        RunLook(c);
}

// A session with a user whose desktop cannot be looked at fails the look,
// naming the session and why, unless Developer Studio is open in another.
TEST(Sessions, FailedLooks)
{
    const std::string token = "its user's token could not be had (WTSQueryUserToken: error 1314)";
    const std::string policy = "the probe did not start (CreateProcessAsUserW: error 1260)";
    // clang-format off
    const LookCase cases[] = {
        // name, station, ownStudio, {sessions...}, result, probed, waits, folder, reason
        {"token refused", kUnseen, false, {{S(1).TokenError(ERROR_PRIVILEGE_NOT_HELD)}}, 2, {}, {}, true, "session 1: " + token},
        {"token refused, closed elsewhere", kUnseen, false, {{S(1), S(2).TokenError(ERROR_PRIVILEGE_NOT_HELD)}}, 2, {1}, {P}, true, "session 2: " + token},
        {"token refused, open after it", kUnseen, false, {{S(1).TokenError(ERROR_PRIVILEGE_NOT_HELD), S(2).Studio()}}, 1, {2}, {P}, true, ""},
        {"token refused, open before it", kUnseen, false, {{S(1).Studio(), S(2).TokenError(ERROR_PRIVILEGE_NOT_HELD)}}, 1, {1}, {P}, true, ""},
        {"probe not started by policy", kUnseen, false, {{S(4).StartError(ERROR_ACCESS_DISABLED_BY_POLICY)}}, 2, {4}, {}, true, "session 4: " + policy},
        {"two failures: the first one's reason", kUnseen, false, {{S(1).StartError(ERROR_ACCESS_DISABLED_BY_POLICY), S(2).TokenError(ERROR_PRIVILEGE_NOT_HELD)}}, 2, {1}, {}, true, "session 1: " + policy},
        // Bounded, then ended: a probe that hangs holds the installer no longer.
        {"probe hangs", kUnseen, false, {{S(1).Hangs()}}, 2, {1}, {P, 0, E}, true, "session 1: the probe did not answer within 60 s"},
        {"probe hangs, open elsewhere", kUnseen, false, {{S(1).Hangs(), S(2).Studio()}}, 1, {1, 2}, {P, 0, E, P}, true, ""},
        // rundll32's own code where it could not call the entry.
        {"probe ends with 0", kUnseen, false, {{S(1).Status(0)}}, 2, {1}, {P}, true, "session 1: the probe ended with 0, not an answer"},
        {"probe ends with an exception's code", kUnseen, false, {{S(2).Status(0xC0000005)}}, 2, {2}, {P}, true, "session 2: the probe ended with 3221225477, not an answer"},
        {"probe ends with 1", kUnseen, false, {{S(1).Status(1)}}, 2, {1}, {P}, true, "session 1: the probe ended with 1, not an answer"},
        {"the folder cannot be made", kUnseen, false, {{S(1).Studio()}, false, false, "", true}, 2, {}, {}, false, "the probe's folder could not be made (CreateDirectoryW: error 5)"},
    };
    // clang-format on
    for (const LookCase &c : cases)
        RunLook(c);
}

// Each call the look needs, looked up at run time: where one is missing the
// look fails before it starts anything, and says which.
TEST(Sessions, CallMissing)
{
    // clang-format off
    const char *const names[] = {
        "WTSEnumerateSessionsW",  "WTSFreeMemory",           "WTSQueryUserToken",
        "WTSGetActiveConsoleSessionId", "CreateEnvironmentBlock", "DestroyEnvironmentBlock",
        "CreateProcessAsUserW",   "ConvertStringSecurityDescriptorToSecurityDescriptorW",
    };
    // clang-format on
    for (const char *name : names) {
        RunLook({name, kUnseen, false, {{S(1).Studio()}, false, false, name}, 2, {}, {}, false,
                 std::string("the sessions cannot be looked at: ") + name + " is missing"});
    }
}

// A reason cut to its room, terminated; none written with room 0.
TEST(Sessions, ReasonRoom)
{
    // clang-format off
    const struct {
        const char *name;
        DWORD room;
        std::string reason; // what the buffer holds afterwards
    } cases[] = {
        // name, room, reason
        {"room 0", 0, "(untouched)"},
        {"room 1", 1, ""},
        {"room 11", 11, "session 1:"},
        {"room enough", 200, "session 1: the probe did not answer within 60 s"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        desktop::Reset();
        desktop::SetStation(kUnseen);
        sessions::Set({{S(1).Hangs()}});
        char reason[256] = "(untouched)";

        EXPECT_EQ(LookForDevStudio(nullptr, 0, reason, c.room), 2);

        EXPECT_EQ(reason, c.reason);
    }
}

// With the gate, the user of each session where Developer Studio is open is
// asked, by an asking helper there, for the minutes given at most (0: as long
// as it takes); then the check looks again.
TEST(Sessions, Asking)
{
    // clang-format off
    const struct {
        const char *name;
        const wchar_t *gate;
        DWORD minutes;
        std::vector<sessions::Session> sessions;
        int result;
        std::vector<DWORD> asked;  // the sessions an asking helper was started in
        std::vector<DWORD> probed; // the sessions a probe was started in, both looks
        std::vector<DWORD> waits;  // every wait's timeout, in order
    } cases[] = {
        // name, gate, minutes, sessions, result, asked, probed, waits
        {"closes when asked", kGate, 5, {S(1).Studio().Closes()}, 0, {1}, {1, 1}, {P, 300000, 0, P}},
        {"cancels", kGate, 5, {S(1).Studio()}, 1, {1}, {1, 1}, {P, 300000, 0, P}},
        {"never answers within 5 minutes", kGate, 5, {S(1).Studio().NeverAnswers()}, 1, {1}, {1, 1}, {P, 300000, 0, P}},
        {"0 minutes: as long as it takes", kGate, 0, {S(1).Studio().Closes()}, 0, {1}, {1, 1}, {P, INFINITE, 0, P}},
        {"only where open, one wait for all", kGate, 2, {S(1), S(2).Studio().Closes(), S(3).In(WTSDisconnected).Studio().Closes()}, 0, {2, 3}, {1, 2, 3, 1, 2, 3}, {P, P, P, 120000, 0, 0, P, P, P}},
        {"one closes, one cancels", kGate, 2, {S(1).Studio().Closes(), S(2).Studio()}, 1, {1, 2}, {1, 2, 1, 2}, {P, P, 120000, 0, 0, P, P}},
        // A limit longer than a wait can count (about 49 days) is none.
        {"more minutes than a wait holds", kGate, 71583, {S(1).Studio().Closes()}, 0, {1}, {1, 1}, {P, INFINITE, 0, P}},
        {"the most minutes a wait holds", kGate, 71582, {S(1).Studio().Closes()}, 0, {1}, {1, 1}, {P, 71582u * 60000u, 0, P}},
        {"closed everywhere: no one asked", kGate, 5, {S(1), S(2)}, 0, {}, {1, 2}, {P, P}},
        {"no gate", nullptr, 5, {S(1).Studio().Closes()}, 1, {}, {1}, {P}},
        {"empty gate", L"", 5, {S(1).Studio().Closes()}, 1, {}, {1}, {P}},
        // Still open: the installer stops as it would have without asking.
        {"gate that cannot be copied", L"C:\\elsewhere\\devstudio-gate.exe", 5, {S(1).Studio().Closes()}, 1, {}, {1}, {P}},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        desktop::Reset();
        desktop::SetStation(kUnseen);
        sessions::Set({c.sessions});
        char reason[256] = "";

        int result = LookForDevStudio(c.gate, c.minutes, reason, sizeof reason);

        EXPECT_EQ(result, c.result) << sessions::Describe() << "reason: " << reason;
        // A reason only where the look failed, which none of these does.
        EXPECT_STREQ(reason, "");
        EXPECT_EQ(StartedIn(L"AskDevStudioUser"), c.asked) << sessions::Describe();
        EXPECT_EQ(StartedIn(L"ProbeDevStudio"), c.probed) << sessions::Describe();
        EXPECT_EQ(sessions::Waits(), c.waits) << sessions::Describe();
        ExpectStartsAsUser();
        ExpectFolderAndCleanUp(true, true);
    }
}

std::string Texts(const std::vector<desktop::MsiMessage> &messages)
{
    std::string out;
    for (const desktop::MsiMessage &message : messages)
        out += "message: " + message.text + "\n";
    return out;
}

// What the Windows Installer was handed: at most one message, of the given
// type and text (type 0: none), and DevStudioChecked where checked.
void ExpectHanded(unsigned type, const std::string &text, bool checked)
{
    const auto &messages = desktop::MsiMessages();
    ASSERT_EQ(messages.size(), type != 0 ? 1u : 0u) << Texts(messages);
    if (type != 0) {
        EXPECT_EQ(messages[0].install, kInstall);
        EXPECT_EQ(messages[0].type, type) << std::hex << messages[0].type;
        EXPECT_EQ(messages[0].text, text);
    }
    const auto &properties = desktop::MsiProperties();
    ASSERT_EQ(properties.size(), checked ? 1u : 0u);
    if (checked) {
        EXPECT_EQ(properties[0].install, kInstall);
        EXPECT_EQ(properties[0].name, "DevStudioChecked");
        EXPECT_EQ(properties[0].value, "1");
    }
    EXPECT_EQ(desktop::MsiRecordsOpen(), 0) << "a record or view left open";
}

// The Windows Installer's entry point on a station that no one can see: a
// look that failed fails the action and says why in the log, without the
// property that lets the installation go on; open in a user's session stops
// it as open here does.
TEST(Sessions, StopIfDevStudioOpen)
{
    // clang-format off
    const struct {
        const char *name;
        std::vector<sessions::Session> sessions;
        UINT status;
        unsigned type;    // of the one message handed, 0 for none
        std::string text; // its text
        bool checked;     // DevStudioChecked set
    } cases[] = {
        // name, sessions, status, type, text, checked
        {"token refused", {S(1).TokenError(ERROR_PRIVILEGE_NOT_HELD)}, 1603, kInfoMessage, "DevStudioCheck: session 1: its user's token could not be had (WTSQueryUserToken: error 1314)", false},
        {"probe hangs", {S(1), S(2).Hangs()}, 1603, kInfoMessage, "DevStudioCheck: session 2: the probe did not answer within 60 s", false},
        {"token refused, open elsewhere", {S(1).TokenError(ERROR_PRIVILEGE_NOT_HELD), S(2).Studio()}, 1602, kErrorMessage, kStillOpenText, true},
        {"open in a user's session", {S(1), S(2).Studio()}, 1602, kErrorMessage, kStillOpenText, true},
        {"closed everywhere", {S(1), S(2).In(WTSDisconnected)}, 0, 0, "", true},
        {"no user", {S(1).NoUser()}, 0, 0, "", true},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        desktop::Reset();
        desktop::SetStation(kUnseen);
        sessions::Set({c.sessions});
        desktop::SetMsi({true});

        UINT status = StopIfDevStudioOpen(kInstall);

        EXPECT_EQ(status, c.status) << sessions::Describe();
        ExpectHanded(c.type, c.text, c.checked);
        EXPECT_TRUE(StartedIn(L"AskDevStudioUser").empty()) << sessions::Describe();
        ExpectStartsAsUser();
        ExpectFolderAndCleanUp(true, true);
    }
}

// The installer's asking: with DEVSTUDIOGATEASKUSER exactly 1 it writes the
// gate's Binary row out, whole, for the users, and asks for
// DEVSTUDIOGATEASKMINUTES at most (a whole number; none, 0 or anything else:
// as long as it takes).
TEST(Sessions, AskingFromTheInstaller)
{
    // clang-format off
    const struct {
        const char *name;
        const char *ask;     // DEVSTUDIOGATEASKUSER
        const char *minutes; // DEVSTUDIOGATEASKMINUTES
        bool gateRow;        // the package has the gate's Binary row
        sessions::Session session;
        UINT status;
        bool asked;          // the user asked
        std::vector<DWORD> waits;
    } cases[] = {
        // name, ask, minutes, gateRow, session, status, asked, waits
        {"closes when asked", "1", "5", true, S(1).Studio().Closes(), 0, true, {P, 300000, 0, P}},
        {"cancels", "1", "5", true, S(1).Studio(), 1602, true, {P, 300000, 0, P}},
        {"never answers", "1", "10", true, S(1).Studio().NeverAnswers(), 1602, true, {P, 600000, 0, P}},
        {"no minutes", "1", "", true, S(1).Studio().Closes(), 0, true, {P, INFINITE, 0, P}},
        {"0 minutes", "1", "0", true, S(1).Studio().Closes(), 0, true, {P, INFINITE, 0, P}},
        {"minutes not a number", "1", "5m", true, S(1).Studio().Closes(), 0, true, {P, INFINITE, 0, P}},
        {"more minutes than a wait holds", "1", "100000", true, S(1).Studio().Closes(), 0, true, {P, INFINITE, 0, P}},
        {"closed: no one asked", "1", "5", true, S(1), 0, false, {P}},
        {"not asked for", "", "5", true, S(1).Studio().Closes(), 1602, false, {P}},
        {"ask 0", "0", "5", true, S(1).Studio().Closes(), 1602, false, {P}},
        {"ask 11", "11", "5", true, S(1).Studio().Closes(), 1602, false, {P}},
        {"ask yes", "yes", "5", true, S(1).Studio().Closes(), 1602, false, {P}},
        // Still open: the installation stops as it would have without asking.
        {"no gate row", "1", "5", false, S(1).Studio().Closes(), 1602, false, {P}},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        desktop::Reset();
        desktop::SetStation(kUnseen);
        sessions::Set({{c.session}});
        desktop::MsiDll msi{true};
        msi.properties = {{"DEVSTUDIOGATEASKUSER", c.ask}, {"DEVSTUDIOGATEASKMINUTES", c.minutes}};
        msi.gateRow = c.gateRow;
        desktop::SetMsi(msi);

        UINT status = StopIfDevStudioOpen(kInstall);

        EXPECT_EQ(status, c.status) << sessions::Describe();
        ExpectHanded(c.status == 1602 ? kErrorMessage : 0, kStillOpenText, true);
        EXPECT_EQ(StartedIn(L"AskDevStudioUser"), c.asked ? std::vector<DWORD>{1} : std::vector<DWORD>{})
            << sessions::Describe();
        EXPECT_EQ(sessions::Waits(), c.waits) << sessions::Describe();
        // The gate, whole, beside the DLL's copy, where the user was asked.
        const auto &written = sessions::Written();
        ASSERT_EQ(written.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(Narrow(written.begin()->first),
                      Narrow(sessions::Folders()[0].path + L"\\devstudio-gate.exe"));
            EXPECT_EQ(written.begin()->second, 5000u);
        }
        ExpectStartsAsUser();
        ExpectFolderAndCleanUp(true, true);
    }
}

} // namespace
