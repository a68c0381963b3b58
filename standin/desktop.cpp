// The scripted desktop and the stand-in calls that serve the gate from it.
// The title calls answer from the stored title and never call into the
// window, as the platform's do for another program's windows.
#include "desktop.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "heap_watch.h"
#include "user_sessions.h"

namespace {

// A gate that never stops scanning would otherwise hang the test.
constexpr int kMostScans = 1000;

struct Answer {
    int button;
    desktop::Change whileUp;
};

struct State {
    std::vector<std::pair<HWND, desktop::Window>> windows; // enumeration order
    std::uintptr_t nextHandle = 0x10;
    std::deque<Answer> answers;
    std::map<int, desktop::Change> afterScan;
    int scans = 0;
    std::vector<desktop::Event> events;
    std::vector<desktop::Read> reads;
    desktop::DefaultDllDirectories defaultDllDirectories = desktop::DefaultDllDirectories::Offered;
    std::vector<desktop::SystemCall> systemCalls;
    desktop::Station station;
    desktop::MsiDll msi;
    std::map<MSIHANDLE, std::string> records; // open ones, with field 0
    std::set<MSIHANDLE> tables;               // the database's and views' open handles
    std::map<MSIHANDLE, std::size_t> rows;    // fetched gate rows: bytes of the stream read
    MSIHANDLE nextRecord = 0x100;
    std::vector<desktop::MsiMessage> msiMessages;
    std::vector<desktop::MsiProperty> msiProperties;
};

// kernel32 as GetModuleHandleA hands it out; never dereferenced.
HMODULE const kKernel32 = reinterpret_cast<HMODULE>(std::uintptr_t{0x7b800000});
// msi.dll likewise, while it is loaded.
HMODULE const kMsi = reinterpret_cast<HMODULE>(std::uintptr_t{0x7e000000});
// The process's window station as GetProcessWindowStation hands it out.
HWINSTA const kStation = reinterpret_cast<HWINSTA>(std::uintptr_t{0x44});

State &Desk()
{
    static State state;
    return state;
}

// Handles are handed out in increasing order and windows only ever join at
// the end, so the list stays sorted by handle: a binary search keeps a
// desktop of 100,000 windows as quick to scan as a small one.
const desktop::Window *Find(HWND window)
{
    const auto &windows = Desk().windows;
    auto key = reinterpret_cast<std::uintptr_t>(window);
    auto it = std::lower_bound(windows.begin(), windows.end(), key,
                               [](const std::pair<HWND, desktop::Window> &entry, std::uintptr_t k) {
                                   return reinterpret_cast<std::uintptr_t>(entry.first) < k;
                               });
    if (it == windows.end() || it->first != window)
        return nullptr;
    return &it->second;
}

[[noreturn]] void Fail(const char *why)
{
    std::fprintf(stderr, "stand-in desktop: %s\nwhat the gate did:\n%s", why,
                 desktop::Describe().c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace

namespace desktop {

void Reset()
{
    Desk() = State{};
    sessions::Reset();
    heap_watch::Clear();
    heap_watch::RefuseOver(SIZE_MAX);
}

void RefuseBlocksOver(std::size_t bytes) { heap_watch::RefuseOver(bytes); }

HWND Open(const Window &window)
{
    HWND handle = reinterpret_cast<HWND>(Desk().nextHandle);
    Desk().nextHandle += 4;
    Desk().windows.emplace_back(handle, window);
    return handle;
}

void Close(HWND window)
{
    auto &windows = Desk().windows;
    for (auto it = windows.begin(); it != windows.end(); ++it)
        if (it->first == window) {
            windows.erase(it);
            return;
        }
}

void ForgetRecords()
{
    State &desk = Desk();
    desk.scans = 0;
    desk.events.clear();
    desk.reads.clear();
    heap_watch::Clear();
}

void Answer(int button, Change whileUp) { Desk().answers.push_back({button, std::move(whileUp)}); }

void AfterScan(int scan, Change change) { Desk().afterScan[scan] = std::move(change); }

void SetDefaultDllDirectoriesSupport(DefaultDllDirectories support)
{
    Desk().defaultDllDirectories = support;
}

const std::vector<SystemCall> &SystemCalls() { return Desk().systemCalls; }

std::vector<SystemCall> SearchCalls()
{
    std::vector<SystemCall> search;
    for (const SystemCall &call : Desk().systemCalls)
        if (call.kind == SystemCall::DllSearch)
            search.push_back(call);
    return search;
}

void SetStation(const Station &station) { Desk().station = station; }

void SetMsi(const MsiDll &msi) { Desk().msi = msi; }
const std::vector<MsiMessage> &MsiMessages() { return Desk().msiMessages; }
int MsiRecordsOpen() { return static_cast<int>(Desk().records.size() + Desk().tables.size()); }
const std::vector<MsiProperty> &MsiProperties() { return Desk().msiProperties; }
const std::vector<Event> &Events() { return Desk().events; }
const std::vector<Read> &Reads() { return Desk().reads; }
const HeapRecord &Heap() { return heap_watch::Record(); }

std::string Describe()
{
    std::string out;
    char line[64];
    for (const Event &e : Desk().events) {
        if (e.kind == Event::Scan) {
            std::snprintf(line, sizeof line, "scan: %d window(s) handed%s\n", e.handed,
                          e.stopped ? ", stopped" : "");
            out += line;
        } else {
            std::snprintf(line, sizeof line, "box: owner %p, style 0x%x, caption \"",
                          static_cast<void *>(e.owner), e.style);
            out += line + e.caption + "\", text \"" + e.text + "\"\n";
        }
    }
    return out;
}

} // namespace desktop

BOOL WINAPI EnumWindows(WNDENUMPROC callback, LPARAM context)
{
    State &desk = Desk();
    if (++desk.scans > kMostScans)
        Fail("too many scans");

    desktop::Event scan{desktop::Event::Scan};
    // The gate's callback may not change the desktop, so a copy of the
    // handles in order is what this enumeration walks.
    std::vector<HWND> order;
    for (const auto &entry : desk.windows)
        order.push_back(entry.first);
    for (HWND window : order) {
        ++scan.handed;
        heap_watch::Start();
        BOOL goOn = callback(window, context);
        heap_watch::Stop();
        if (!goOn) {
            scan.stopped = true;
            break;
        }
    }
    desk.events.push_back(scan);

    auto change = desk.afterScan.find(desk.scans);
    if (change != desk.afterScan.end() && change->second)
        change->second();
    return TRUE;
}

int WINAPI GetWindowTextLengthA(HWND window)
{
    const desktop::Window *w = Find(window);
    if (w == nullptr)
        return 0;
    return w->reportedLength.value_or(static_cast<int>(w->title.size()));
}

int WINAPI GetWindowTextA(HWND window, LPSTR buffer, int maxCount)
{
    heap_watch::Stop();
    Desk().reads.push_back({window, maxCount, heap_watch::BlockSize(buffer)});
    heap_watch::Start();

    const desktop::Window *w = Find(window);
    if (w == nullptr || maxCount <= 0)
        return 0;
    int copied = 0;
    if (!w->readFails) {
        // At most maxCount - 1 bytes, then the terminator.
        std::size_t room = static_cast<std::size_t>(maxCount) - 1;
        std::size_t n = w->title.size() < room ? w->title.size() : room;
        std::memcpy(buffer, w->title.data(), n);
        copied = static_cast<int>(n);
    }
    buffer[copied] = '\0';
    if (w->readFails)
        return 0;
    return w->copyResult.value_or(copied);
}

int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT style)
{
    State &desk = Desk();
    desktop::Event box{desktop::Event::Box};
    box.owner = owner;
    box.text = text != nullptr ? text : "(null)";
    box.caption = caption != nullptr ? caption : "(null)";
    box.style = style;
    desk.events.push_back(box);
    if (desk.answers.empty())
        Fail("a box was shown that the test has no answer for");

    Answer answer = std::move(desk.answers.front());
    desk.answers.pop_front();
    if (answer.whileUp)
        answer.whileUp();
    return answer.button;
}

namespace {

BOOL WINAPI SetDefaultDllDirectories(DWORD directoryFlags)
{
    State &desk = Desk();
    char call[48];
    std::snprintf(call, sizeof call, "SetDefaultDllDirectories(0x%x)", unsigned{directoryFlags});
    desk.systemCalls.push_back({desktop::SystemCall::DllSearch, call, desk.events.size()});
    return desk.defaultDllDirectories == desktop::DefaultDllDirectories::Failing ? FALSE : TRUE;
}

// msi.dll's calls as the check DLL uses them: a record holds field 0 only,
// and a message is written down with that field's text, a property as set.
MSIHANDLE WINAPI MsiCreateRecord(UINT)
{
    State &desk = Desk();
    if (desk.msi.recordFails)
        return 0;
    MSIHANDLE record = desk.nextRecord++;
    desk.records[record] = "";
    return record;
}

UINT WINAPI MsiRecordSetStringA(MSIHANDLE record, UINT field, LPCSTR value)
{
    auto found = Desk().records.find(record);
    if (found == Desk().records.end() || field != 0)
        return 6; // ERROR_INVALID_HANDLE, or a field this stand-in does not keep
    found->second = value != nullptr ? value : "";
    return ERROR_SUCCESS;
}

int WINAPI MsiProcessMessage(MSIHANDLE install, INSTALLMESSAGE type, MSIHANDLE record)
{
    State &desk = Desk();
    auto found = desk.records.find(record);
    if (found == desk.records.end())
        Fail("MsiProcessMessage with a record that is not open");
    desk.msiMessages.push_back({install, static_cast<unsigned>(type), found->second});
    return IDOK;
}

UINT WINAPI MsiSetPropertyA(MSIHANDLE install, LPCSTR name, LPCSTR value)
{
    if (name == nullptr)
        return 87; // ERROR_INVALID_PARAMETER
    Desk().msiProperties.push_back({install, name, value != nullptr ? value : ""});
    return ERROR_SUCCESS;
}

// As the Windows Installer answers: the value and its length, or, where the
// buffer has no room for it and its zero, as much as fits, ERROR_MORE_DATA
// and the length.
UINT WINAPI MsiGetPropertyA(MSIHANDLE, LPCSTR name, LPSTR buffer, DWORD *length)
{
    if (name == nullptr || length == nullptr)
        return 87; // ERROR_INVALID_PARAMETER
    const auto &others = Desk().msi.properties;
    auto other = others.find(name);
    std::string value = std::string(name) == "DevStudioStillOpenText" ? Desk().msi.stillOpenText
                        : std::string(name) == "ProductName"          ? Desk().msi.productName
                        : other != others.end()                       ? other->second
                                                                      : "";
    DWORD room = *length;
    *length = static_cast<DWORD>(value.size());
    if (buffer != nullptr && room > 0) {
        std::size_t copied = std::min<std::size_t>(value.size(), room - 1);
        value.copy(buffer, copied);
        buffer[copied] = '\0';
    }
    return value.size() < room ? ERROR_SUCCESS : 234; // ERROR_MORE_DATA
}

UINT WINAPI MsiCloseHandle(MSIHANDLE handle)
{
    State &desk = Desk();
    desk.rows.erase(handle);
    if (desk.records.erase(handle) == 0 && desk.tables.erase(handle) == 0)
        Fail("MsiCloseHandle of a handle that is not open");
    return ERROR_SUCCESS;
}

// The package's database as the check reads the gate from it: one query, of
// the gate's Binary row, whose stream is kGateSize bytes, read in parts.
constexpr std::size_t kGateSize = 5000;
constexpr UINT kNoMoreItems = 259; // ERROR_NO_MORE_ITEMS

MSIHANDLE WINAPI MsiGetActiveDatabase(MSIHANDLE)
{
    State &desk = Desk();
    MSIHANDLE database = desk.nextRecord++;
    desk.tables.insert(database);
    return database;
}

UINT WINAPI MsiDatabaseOpenViewA(MSIHANDLE database, LPCSTR query, MSIHANDLE *view)
{
    State &desk = Desk();
    if (desk.tables.count(database) == 0)
        return ERROR_INVALID_HANDLE;
    if (std::string(query) != "SELECT `Data` FROM `Binary` WHERE `Name` = 'DevStudioGate'")
        Fail("a query of the database other than the gate's row");
    *view = desk.nextRecord++;
    desk.tables.insert(*view);
    return ERROR_SUCCESS;
}

UINT WINAPI MsiViewExecute(MSIHANDLE view, MSIHANDLE)
{
    return Desk().tables.count(view) != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

UINT WINAPI MsiViewFetch(MSIHANDLE view, MSIHANDLE *record)
{
    State &desk = Desk();
    if (desk.tables.count(view) == 0)
        return ERROR_INVALID_HANDLE;
    if (!desk.msi.gateRow)
        return kNoMoreItems;
    *record = desk.nextRecord++;
    desk.records[*record] = "";
    desk.rows[*record] = 0;
    return ERROR_SUCCESS;
}

UINT WINAPI MsiRecordReadStream(MSIHANDLE record, UINT field, char *buffer, DWORD *size)
{
    auto row = Desk().rows.find(record);
    if (row == Desk().rows.end() || field != 1 || size == nullptr)
        return ERROR_INVALID_HANDLE;
    std::size_t part = std::min<std::size_t>(*size, kGateSize - row->second);
    std::memset(buffer, 'g', part);
    row->second += part;
    *size = static_cast<DWORD>(part);
    return ERROR_SUCCESS;
}

// As the platform does: in any case, and without an extension as ".dll".
bool IsModule(LPCSTR given, const char *name)
{
    std::string lowered(given);
    for (char &c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered == name || lowered == std::string(name) + ".dll";
}

template <typename Function> FARPROC Exported(Function function)
{
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

} // namespace

HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName)
{
    if (moduleName == nullptr)
        return nullptr;
    if (IsModule(moduleName, "kernel32"))
        return kKernel32;
    return IsModule(moduleName, "msi") && Desk().msi.loaded ? kMsi : nullptr;
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName)
{
    if (procName == nullptr)
        return nullptr;
    std::string name(procName);
    if (module == kKernel32) {
        if (name != "SetDefaultDllDirectories")
            return sessions::LookUpKernel32(procName);
        return Desk().defaultDllDirectories != desktop::DefaultDllDirectories::Missing
                   ? Exported(SetDefaultDllDirectories)
                   : nullptr;
    }
    if (module != kMsi)
        return sessions::LookUp(module, procName);
    if (!Desk().msi.loaded || name == Desk().msi.missing)
        return nullptr;
    if (name == "MsiCreateRecord")
        return Exported(MsiCreateRecord);
    if (name == "MsiRecordSetStringA")
        return Exported(MsiRecordSetStringA);
    if (name == "MsiProcessMessage")
        return Exported(MsiProcessMessage);
    if (name == "MsiCloseHandle")
        return Exported(MsiCloseHandle);
    if (name == "MsiSetPropertyA")
        return Exported(MsiSetPropertyA);
    if (name == "MsiGetPropertyA")
        return Exported(MsiGetPropertyA);
    if (name == "MsiGetActiveDatabase")
        return Exported(MsiGetActiveDatabase);
    if (name == "MsiDatabaseOpenViewA")
        return Exported(MsiDatabaseOpenViewA);
    if (name == "MsiViewExecute")
        return Exported(MsiViewExecute);
    if (name == "MsiViewFetch")
        return Exported(MsiViewFetch);
    if (name == "MsiRecordReadStream")
        return Exported(MsiRecordReadStream);
    return nullptr;
}

BOOL WINAPI SetDllDirectoryA(LPCSTR pathName)
{
    State &desk = Desk();
    std::string call = "SetDllDirectoryA(";
    call += pathName != nullptr ? "\"" + std::string(pathName) + "\"" : "NULL";
    desk.systemCalls.push_back({desktop::SystemCall::DllSearch, call + ")", desk.events.size()});
    return TRUE;
}

HWINSTA WINAPI GetProcessWindowStation() { return Desk().station.exists ? kStation : nullptr; }

// As the platform documents it for UOI_FLAGS: the station's USEROBJECTFLAGS,
// the length it needs written where asked; FALSE for a handle that is not a
// station's or a buffer too small. The gate asks for nothing else.
BOOL WINAPI GetUserObjectInformationA(HANDLE object, int index, PVOID info, DWORD length,
                                      LPDWORD lengthNeeded)
{
    State &desk = Desk();
    char call[96];
    std::snprintf(call, sizeof call, "GetUserObjectInformationA(%s, %s, %u bytes)",
                  object == nullptr ? "NULL" : object == kStation ? "station" : "another handle",
                  index == UOI_FLAGS ? "UOI_FLAGS" : std::to_string(index).c_str(),
                  unsigned{length});
    desk.systemCalls.push_back({desktop::SystemCall::Station, call, desk.events.size()});
    if (index != UOI_FLAGS)
        Fail("the window station was asked for more than its flags");
    if (object == nullptr || object != kStation || !desk.station.exists)
        return FALSE; // ERROR_INVALID_HANDLE
    if (lengthNeeded != nullptr)
        *lengthNeeded = sizeof(USEROBJECTFLAGS);
    if (info == nullptr || length < sizeof(USEROBJECTFLAGS))
        return FALSE; // ERROR_INSUFFICIENT_BUFFER
    USEROBJECTFLAGS flags = {};
    if (!desk.station.queryFails)
        flags.dwFlags = desk.station.flags;
    std::memcpy(info, &flags, sizeof flags);
    return desk.station.queryFails ? FALSE : TRUE;
}
