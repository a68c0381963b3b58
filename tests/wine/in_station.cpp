// Test helper, never shipped: runs a program (the gate, or an installer) on
// a desktop of a window station that is not visible, or of the visible one,
// with Developer Studio's window open on that desktop; closes any box of the
// gate's that comes up there (as Cancel), and writes down what it saw.
//   in_station.exe REPORT_FILE hidden|visible|apart|apart-kill SECONDS PROGRAM [ARG...]
// hidden: a window station of its own (CreateWindowStation), and a desktop
// in it; visible: its own station (WinSta0) and desktop. apart: the hidden
// station, as a service's is, with no window of the helper's anywhere: the
// user's desktop (WinSta0's) shows what the test opened there. apart-kill:
// the same, and PROGRAM is ended as soon as a box captioned as the gate's is
// up on the user's desktop, as a deployment tool that gives up ends it: with
// the processes it started, but for those that run on the user's desktop
// (rundll32 and the gate: on Windows in the user's session, where no job of
// the tool's can hold them); so Inno Setup's second process, which holds
// the check, goes too. The report then says whether that box went within
// 20 s. PROGRAM is started
// there (STARTUPINFO.lpDesktop "STATION\DESKTOP") with the ARGs, inheriting
// the helper's standard handles, and given SECONDS to end; then it is ended.
// The report, a line each:
//   winsta0 flags=0xF        the flags of the helper's own station, as it starts
//   station name=N flags=0xF those of the station PROGRAM runs in
//   ended=1|0 status=N boxes=K
//                            whether PROGRAM ended by itself in time, its exit
//                            code, and how many boxes captioned as the gate's
//                            came up on its desktop
//   killed=1 gone=1|0        apart-kill: PROGRAM was ended with the box up,
//                            and whether the box went then
//   other box: TEXT          each message box of another caption (the
//                            installer's own) that came up on PROGRAM's
//                            desktop, closed then as its close button does
// A step that fails is said on stderr, and the helper ends with 2.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "box_texts.h"

static const char kStation[] = "GateHidden";
static const char kDesktop[] = "GateDesk";

static HDESK desktop;
static HANDLE studioOpen;

static int Fail(const char *what)
{
    std::fprintf(stderr, "in_station: %s failed: error %lu\n", what, GetLastError());
    return 2;
}

// "flags=0x1", or "flags=unreadable(ERROR)".
static std::string Flags(HANDLE object)
{
    USEROBJECTFLAGS flags = {};
    DWORD needed = 0;
    char out[48];
    if (GetUserObjectInformationA(object, UOI_FLAGS, &flags, sizeof flags, &needed))
        std::snprintf(out, sizeof out, "flags=0x%lx", flags.dwFlags);
    else
        std::snprintf(out, sizeof out, "flags=unreadable(%lu)", GetLastError());
    return out;
}

static std::string Name(HANDLE object)
{
    char name[256] = "";
    DWORD needed = 0;
    if (!GetUserObjectInformationA(object, UOI_NAME, name, sizeof name, &needed))
        return "?";
    return name;
}

// Developer Studio's window on the program's desktop, on a thread of its own
// there: a thread's windows are on its desktop.
static DWORD WINAPI OpenStudio(LPVOID)
{
    HWND window = nullptr;
    if (SetThreadDesktop(desktop)) {
        std::string title = std::string("gate.dsw - ") + kPhrase;
        window = CreateWindowA("STATIC", title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                               300, 100, nullptr, nullptr, nullptr, nullptr);
    }
    if (window == nullptr) {
        Fail("opening Developer Studio's window on the desktop");
        std::exit(2);
    }
    SetEvent(studioOpen);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0)
        DispatchMessageA(&message);
    return 0;
}

static BOOL CALLBACK FindBox(HWND window, LPARAM context);

// The gate's box on the given desktop, or null.
static HWND GateBox(HDESK on)
{
    HWND box = nullptr;
    EnumDesktopWindows(on, FindBox, reinterpret_cast<LPARAM>(&box));
    return box;
}

static BOOL CALLBACK FindBox(HWND window, LPARAM context)
{
    char caption[64] = "";
    char className[16] = "";
    GetWindowTextA(window, caption, sizeof caption);
    GetClassNameA(window, className, sizeof className);
    if (std::strcmp(caption, kCaption) != 0 || std::strcmp(className, "#32770") != 0)
        return TRUE;
    *reinterpret_cast<HWND *>(context) = window;
    return FALSE;
}

// Ends the process and those it started, and theirs, but for rundll32 and
// the gate.
static void EndInstaller(DWORD root, HANDLE rootProcess)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    std::vector<PROCESSENTRY32> all;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        all.push_back(entry);
    CloseHandle(snapshot);
    std::vector<DWORD> tree = {root};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const PROCESSENTRY32 &process : all)
            if (process.th32ParentProcessID == tree[i] && process.th32ProcessID != root &&
                _stricmp(process.szExeFile, "rundll32.exe") != 0 &&
                _stricmp(process.szExeFile, "devstudio-gate.exe") != 0)
                tree.push_back(process.th32ProcessID);
    TerminateProcess(rootProcess, 1);
    for (std::size_t i = 1; i < tree.size(); ++i) {
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, tree[i]);
        if (process == nullptr)
            continue;
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 10000);
        CloseHandle(process);
    }
}

// A message box of another caption than the gate's on the desktop: its
// window, and the text of its message (control 0xFFFF), once.
struct OtherBox {
    HWND window = nullptr;
    std::string text;
};

static BOOL CALLBACK FindOtherBox(HWND window, LPARAM context)
{
    char caption[64] = "";
    char className[16] = "";
    GetWindowTextA(window, caption, sizeof caption);
    GetClassNameA(window, className, sizeof className);
    if (std::strcmp(caption, kCaption) == 0 || std::strcmp(className, "#32770") != 0)
        return TRUE;
    auto &found = *reinterpret_cast<OtherBox *>(context);
    char text[1024] = "";
    GetDlgItemTextA(window, 0xFFFF, text, sizeof text);
    found.window = window;
    found.text = text;
    return FALSE;
}

int main(int argc, char **argv)
{
    std::string how = argc >= 5 ? argv[2] : "";
    if (how != "hidden" && how != "visible" && how != "apart" && how != "apart-kill") {
        std::fprintf(stderr, "usage: in_station REPORT_FILE hidden|visible|apart|apart-kill "
                             "SECONDS PROGRAM [ARG...]\n");
        return 2;
    }
    bool hidden = how != "visible";
    bool apart = how == "apart" || how == "apart-kill";
    bool kill = how == "apart-kill";
    // The user's desktop, this thread's own, before the station changes.
    HDESK user = GetThreadDesktop(GetCurrentThreadId());
    DWORD seconds = static_cast<DWORD>(std::atoi(argv[3]));

    HWINSTA own = GetProcessWindowStation();
    std::string report = "winsta0 " + Flags(own) + "\n";
    HWINSTA station = own;
    if (hidden) {
        station = CreateWindowStationA(kStation, 0, WINSTA_ALL_ACCESS, nullptr);
        if (station == nullptr)
            return Fail("CreateWindowStationA");
        // A desktop is made in the process's station, and a thread can be
        // put only on a desktop of it.
        if (!SetProcessWindowStation(station))
            return Fail("SetProcessWindowStation");
        desktop = CreateDesktopA(kDesktop, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
        if (desktop == nullptr)
            return Fail("CreateDesktopA");
    } else {
        desktop = GetThreadDesktop(GetCurrentThreadId());
    }
    std::string where = Name(station) + "\\" + Name(desktop);
    report += "station name=" + Name(station) + " " + Flags(station) + "\n";

    if (!apart) {
        studioOpen = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (CreateThread(nullptr, 0, OpenStudio, nullptr, 0, nullptr) == nullptr)
            return Fail("CreateThread");
        WaitForSingleObject(studioOpen, INFINITE);
    }

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.lpDesktop = &where[0];
    PROCESS_INFORMATION process = {};
    std::string command = std::string("\"") + argv[4] + "\"";
    for (int i = 5; i < argc; ++i)
        command += std::string(" ") + argv[i];
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process))
        return Fail("CreateProcessA");

    int boxes = 0;
    HWND last = nullptr;
    bool ended = false;
    std::string killed, others;
    HWND lastOther = nullptr;
    for (DWORD start = GetTickCount(); GetTickCount() - start < seconds * 1000;) {
        if (WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0) {
            ended = true;
            break;
        }
        if (kill && GateBox(user) != nullptr) {
            EndInstaller(process.dwProcessId, process.hProcess);
            WaitForSingleObject(process.hProcess, INFINITE);
            bool gone = false;
            for (DWORD since = GetTickCount(); !gone && GetTickCount() - since < 20000; Sleep(100))
                gone = GateBox(user) == nullptr;
            killed = std::string("killed=1 gone=") + (gone ? "1" : "0") + "\n";
            break;
        }
        OtherBox other;
        EnumDesktopWindows(desktop, FindOtherBox, reinterpret_cast<LPARAM>(&other));
        if (other.window != nullptr) {
            if (other.window != lastOther && !other.text.empty()) {
                others += "other box: " + other.text + "\n";
                lastOther = other.window;
            }
            if (other.window == lastOther)
                PostMessageA(other.window, WM_CLOSE, 0, 0);
        }
        HWND box = GateBox(desktop);
        if (box == nullptr)
            continue;
        if (box != last)
            ++boxes;
        last = box;
        // As the close button does: Cancel. Sent again until the box is gone,
        // as one may come before the box is ready for it.
        PostMessageA(box, WM_CLOSE, 0, 0);
    }
    if (!ended) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    char line[64];
    std::snprintf(line, sizeof line, "ended=%d status=%lu boxes=%d\n", ended ? 1 : 0, status,
                  boxes);
    report += line;
    report += killed;
    report += others;

    FILE *out = std::fopen(argv[1], "w");
    if (out == nullptr)
        return Fail("writing the report");
    std::fputs(report.c_str(), out);
    std::fclose(out);
    return 0;
}
