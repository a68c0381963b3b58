// Scripted desktop behind the stand-in calls: a test lays out the top-level
// windows and the user's answers, runs the gate, then reads back what the
// gate did, in order.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "win32_standin.h"

namespace desktop {

// A window as the title calls see it. Left empty, the reported length and
// the read's result follow the stored title, as the platform's would.
struct Window {
    std::string title;                 // stored title; may hold any byte
    std::optional<int> reportedLength; // what GetWindowTextLengthA reports
    bool readFails = false;            // GetWindowTextA copies nothing, returns 0
    std::optional<int> copyResult;     // what GetWindowTextA returns
};

using Change = std::function<void()>;

// Forgets every window, answer, change and record.
void Reset();

// From now until the next Reset, a block larger than this that the gate
// asks for while its callback runs is refused (malloc returns null), as a
// 32-bit process's heap refuses one near 2 GiB; no memory is touched.
void RefuseBlocksOver(std::size_t bytes);

// Forgets what the gate did and the count of scans, keeping the windows,
// answers and changes: for runs of many scans over one desktop.
void ForgetRecords();

// Opens a top-level window at the end of the enumeration order.
HWND Open(const Window &window);
// Closes it: the enumeration no longer hands it out; its title reads as none.
void Close(HWND window);

// The user's answer to the next box that is not yet answered, with a change
// to the desktop made while that box is up (before it is answered).
void Answer(int button, Change whileUp = {});
// A change to the desktop made right after the given scan (1 = first) ends.
void AfterScan(int scan, Change change);

// One thing the gate did: a scan or a box.
struct Event {
    enum Kind { Scan, Box } kind;
    int handed = 0;     // Scan: windows handed to the callback
    bool stopped = false; // Scan: the callback ended it early
    HWND owner = nullptr; // Box
    std::string text;     // Box
    std::string caption;  // Box
    UINT style = 0;       // Box
};
const std::vector<Event> &Events();

// One title read, with what the gate handed it.
struct Read {
    HWND window;
    int maxCount;
    std::size_t blockSize; // heap block the buffer lies in, 0 if none
};
const std::vector<Read> &Reads();

// The title buffers obtained with malloc while the callback ran.
struct HeapRecord {
    int obtained = 0;
    int released = 0;
    int mostAlive = 0;   // the most blocks alive at one time
    int overwritten = 0; // blocks whose guard bytes after the end were written
    std::vector<std::size_t> sizes;
};
const HeapRecord &Heap();

// What kernel32 makes of SetDefaultDllDirectories: there and working (from
// Windows 8, and on 7 with KB2533623), missing (Vista, 7 without it), or
// there and failing.
enum class DefaultDllDirectories { Offered, Missing, Failing };
// Until the next Reset; Offered after it.
void SetDefaultDllDirectoriesSupport(DefaultDllDirectories support);

// A call the gate made outside its scans and boxes, with its arguments: one
// that set where DLLs are loaded from, e.g. "SetDefaultDllDirectories(0x800)"
// or "SetDllDirectoryA(\"\")", or a question about its window station, e.g.
// "GetUserObjectInformationA(station, UOI_FLAGS, 12 bytes)"; and how many
// scans and boxes the gate had made before it.
struct SystemCall {
    enum Kind { DllSearch, Station } kind;
    std::string call;
    std::size_t eventsBefore;
};
// All of them, in order.
const std::vector<SystemCall> &SystemCalls();
// Those that set where DLLs are loaded from.
std::vector<SystemCall> SearchCalls();

// The window station the gate's process runs in. Visible as WinSta0 of the
// user's session is by default; a service's (session 0, or any station but
// WinSta0) has flags without WSF_VISIBLE. With exists false,
// GetProcessWindowStation answers NULL; with queryFails, the flags cannot be
// read (GetUserObjectInformationA fails, leaving the buffer zeroed, which
// reads as not visible to a program that reads it all the same).
struct Station {
    bool exists = true;
    bool queryFails = false;
    DWORD flags = WSF_VISIBLE;
};
// Until the next Reset; the default Station after it.
void SetStation(const Station &station);

// The msi.dll that the check DLL finds in its process: loaded, as in the
// process that runs a Windows Installer custom action, or not (NSIS, Inno
// Setup, any other program); a call of it that GetProcAddress does not find;
// a MsiCreateRecord that fails (returns 0); the values MsiGetPropertyA reads
// of DevStudioStillOpenText (empty, as an unset property reads), of
// ProductName (the examples' package's by default), and of any other
// property by its name; the package's Binary row of the gate, which the
// check writes out for the users to run, there or not.
struct MsiDll {
    bool loaded = false;
    std::string missing;
    bool recordFails = false;
    std::string stillOpenText;
    std::string productName = "Velmoric";
    std::map<std::string, std::string> properties;
    bool gateRow = false;
};
// Until the next Reset; not loaded after it.
void SetMsi(const MsiDll &msi);

// What MsiProcessMessage was handed: the installer's handle, the message's
// type, and field 0 of its record (the text) at the time.
struct MsiMessage {
    MSIHANDLE install;
    unsigned type;
    std::string text;
};
const std::vector<MsiMessage> &MsiMessages();
// Records made by MsiCreateRecord or fetched, and the database's and views'
// handles, not yet closed by MsiCloseHandle.
int MsiRecordsOpen();
// Each MsiSetPropertyA: the installer's handle, the property and its value.
struct MsiProperty {
    MSIHANDLE install;
    std::string name;
    std::string value;
};
const std::vector<MsiProperty> &MsiProperties();

// A line per event, for failure messages and for the record a child prints
// at exit.
std::string Describe();

} // namespace desktop
