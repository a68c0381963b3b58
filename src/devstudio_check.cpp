// devstudio-check.dll: tells an installer, after the gate has ended, whether
// Microsoft Developer Studio is still open, so that it can stop instead of
// installing over the user's Cancel.
#include "devstudio_check.h"

#include <cstring>
#include <initializer_list>

#include "devstudio_scan.h"
#include "sessions.h"

// Shown by the installer itself (an error box in a full or basic UI, the log
// alone when it is quiet): the DLL has no window of its own. It names the
// package's ProductName, between these two; StillOpenText where the package
// has none, or one too long for the room.
static const char StillOpenBefore[] = "Microsoft Developer Studio is still open, so ";
static const char StillOpenAfter[] =
    " was not installed. Close Developer Studio and run the installation again.";
static const char StillOpenText[] =
    "Microsoft Developer Studio is still open, so nothing was installed. "
    "Close Developer Studio and run the installation again.";
static const char ProductNameProperty[] = "ProductName";

extern "C" BOOL WINAPI CheckIsDevStudioOpen()
{
    return LookEverywhere(nullptr, 0, nullptr, 0);
}

// The gate's copy that NSIS or Inno Setup wrote out, copied for the users.
static bool CopyGate(const void *context, const wchar_t *path)
{
    return CopyFileW(static_cast<const wchar_t *>(context), path, TRUE) != FALSE;
}

extern "C" int WINAPI LookForDevStudio(LPCWSTR gate, DWORD minutes, LPSTR reason, DWORD room)
{
    GateSource source = {CopyGate, gate};
    bool ask = gate != nullptr && gate[0] != L'\0';
    return LookEverywhere(ask ? &source : nullptr, minutes, reason, reason == nullptr ? 0 : room);
}

// rundll32's entry points, for the copy of this DLL that the look runs on a
// user's desktop. Each ends the process with its answer: rundll32 has no
// other way to hand one back.
extern "C" void CALLBACK ProbeDevStudio(HWND, HINSTANCE, LPSTR, int)
{
    ExitProcess(ProbeAnswer());
}

extern "C" void CALLBACK AskDevStudioUser(HWND, HINSTANCE, LPSTR mutexName, int)
{
    ExitProcess(AskUserHere(mutexName));
}

// The property that StopIfDevStudioOpen sets once it has looked, whatever it
// found. The recipe's own error action ends the installation where it is not
// set: a DLL that could not be loaded or run then stops the install too,
// whatever the installer does about the failed action.
static const char CheckedProperty[] = "DevStudioChecked";

// A call of msi.dll, which the process that runs the custom action has
// loaded already. Looked up, not imported: the DLL then loads in any
// installer (NSIS and Inno Setup call only the other entry point), and
// GetModuleHandle, unlike LoadLibrary, never searches a folder for it.
// Through void (*)(), which tells GCC's -Wcast-function-type that the change
// of type is meant: FARPROC stands for any function.
template <typename Function> static Function MsiCall(HMODULE msi, const char *name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(msi, name)));
}

// The property a package sets to a message of its own, shown in place of
// ours. Unset (read as empty), longer than the room for it, or with no
// MsiGetPropertyA, our text is shown.
static const char StillOpenProperty[] = "DevStudioStillOpenText";
static const DWORD StillOpenRoom = 1024; // with the terminating zero

// The installer formats field 0 of a record, so each of the characters it
// formats by ([ ] { }) is written as its escape, [\c]: the text shows as
// written. out has room for four characters for each of text's.
static void Escaped(const char *text, char *out)
{
    for (; *text != '\0'; ++text) {
        char c = *text;
        if (c == '[' || c == ']' || c == '{' || c == '}') {
            *out++ = '[';
            *out++ = '\\';
            *out++ = c;
            *out++ = ']';
        } else {
            *out++ = c;
        }
    }
    *out = '\0';
}

// Hands text (fewer than StillOpenRoom bytes) to the installer as a message
// of the given type, escaped so that it shows as written; without any of the
// calls it needs the message is left out.
static void SendToInstaller(HMODULE msi, MSIHANDLE install, INSTALLMESSAGE type, const char *text)
{
    typedef MSIHANDLE(WINAPI * CreateRecordFn)(UINT);
    typedef UINT(WINAPI * RecordSetStringFn)(MSIHANDLE, UINT, LPCSTR);
    typedef int(WINAPI * ProcessMessageFn)(MSIHANDLE, INSTALLMESSAGE, MSIHANDLE);
    typedef UINT(WINAPI * CloseHandleFn)(MSIHANDLE);

    auto createRecord = MsiCall<CreateRecordFn>(msi, "MsiCreateRecord");
    auto setString = MsiCall<RecordSetStringFn>(msi, "MsiRecordSetStringA");
    auto processMessage = MsiCall<ProcessMessageFn>(msi, "MsiProcessMessage");
    auto closeHandle = MsiCall<CloseHandleFn>(msi, "MsiCloseHandle");
    if (createRecord == nullptr || setString == nullptr || processMessage == nullptr ||
        closeHandle == nullptr)
        return;

    char shown[4 * StillOpenRoom];
    Escaped(text, shown);
    // Field 0 of the record is the message's template.
    MSIHANDLE record = createRecord(1);
    if (record == 0)
        return;
    if (setString(record, 0, shown) == ERROR_SUCCESS)
        processMessage(install, type, record);
    closeHandle(record);
}

// A property's value, empty where it is unset, too long or unreadable.
static void ReadProperty(HMODULE msi, MSIHANDLE install, const char *name, char *value,
                         DWORD room)
{
    typedef UINT(WINAPI * GetPropertyFn)(MSIHANDLE, LPCSTR, LPSTR, DWORD *);
    auto getProperty = MsiCall<GetPropertyFn>(msi, "MsiGetPropertyA");
    DWORD length = room;
    value[0] = '\0';
    if (getProperty == nullptr || getProperty(install, name, value, &length) != ERROR_SUCCESS)
        value[0] = '\0';
}

// Hands the installer the message of a Developer Studio still open, as an
// error: the package's own, or ours naming its product.
static void TellInstaller(HMODULE msi, MSIHANDLE install)
{
    char own[StillOpenRoom];
    const char *text = StillOpenText;
    ReadProperty(msi, install, StillOpenProperty, own, StillOpenRoom);
    if (own[0] != '\0') {
        text = own;
    } else {
        // Our text around the product's name, read into its place in own:
        // the whole, with its zero, must fit in the room.
        const DWORD before = sizeof StillOpenBefore - 1, after = sizeof StillOpenAfter - 1;
        char *name = own + before;
        ReadProperty(msi, install, ProductNameProperty, name, StillOpenRoom - before - after);
        if (name[0] != '\0') {
            // Its end found by its zero, however length counts.
            std::memcpy(own, StillOpenBefore, before);
            std::memcpy(name + std::strlen(name), StillOpenAfter, after + 1);
            text = own;
        }
    }
    SendToInstaller(msi, install,
                    static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONHAND), text);
}

// The public properties with which an administrator has the check ask the
// users from SYSTEM (1 to ask), and for how many minutes at most (none, or
// 0: until they answer).
static const char AskUserProperty[] = "DEVSTUDIOGATEASKUSER";
static const char AskMinutesProperty[] = "DEVSTUDIOGATEASKMINUTES";
// The Binary row of the gate that the package runs.
static const char GateQuery[] = "SELECT `Data` FROM `Binary` WHERE `Name` = 'DevStudioGate'";

// A whole number of minutes; anything else is none.
static DWORD Minutes(const char *text)
{
    DWORD minutes = 0;
    for (; *text >= '0' && *text <= '9' && minutes < 100000; ++text)
        minutes = minutes * 10 + static_cast<DWORD>(*text - '0');
    return *text == '\0' ? minutes : 0;
}

struct MsiGate {
    HMODULE msi;
    MSIHANDLE install;
};

// The gate's Binary row, written to path for the users.
static bool WriteMsiGate(const void *context, const wchar_t *path)
{
    const MsiGate &gate = *static_cast<const MsiGate *>(context);
    typedef MSIHANDLE(WINAPI * ActiveDatabaseFn)(MSIHANDLE);
    typedef UINT(WINAPI * OpenViewFn)(MSIHANDLE, LPCSTR, MSIHANDLE *);
    typedef UINT(WINAPI * ExecuteFn)(MSIHANDLE, MSIHANDLE);
    typedef UINT(WINAPI * FetchFn)(MSIHANDLE, MSIHANDLE *);
    typedef UINT(WINAPI * ReadStreamFn)(MSIHANDLE, UINT, char *, DWORD *);
    typedef UINT(WINAPI * CloseHandleFn)(MSIHANDLE);
    auto activeDatabase = MsiCall<ActiveDatabaseFn>(gate.msi, "MsiGetActiveDatabase");
    auto openView = MsiCall<OpenViewFn>(gate.msi, "MsiDatabaseOpenViewA");
    auto execute = MsiCall<ExecuteFn>(gate.msi, "MsiViewExecute");
    auto fetch = MsiCall<FetchFn>(gate.msi, "MsiViewFetch");
    auto readStream = MsiCall<ReadStreamFn>(gate.msi, "MsiRecordReadStream");
    auto closeHandle = MsiCall<CloseHandleFn>(gate.msi, "MsiCloseHandle");
    if (activeDatabase == nullptr || openView == nullptr || execute == nullptr ||
        fetch == nullptr || readStream == nullptr || closeHandle == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return false;
    }
    bool written = false;
    MSIHANDLE database = activeDatabase(gate.install), view = 0, record = 0;
    UINT status = database == 0 ? ERROR_INVALID_HANDLE : openView(database, GateQuery, &view);
    if (status == ERROR_SUCCESS)
        status = execute(view, 0);
    if (status == ERROR_SUCCESS)
        status = fetch(view, &record);
    HANDLE file = INVALID_HANDLE_VALUE;
    if (status == ERROR_SUCCESS)
        file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        char buffer[4096];
        for (;;) {
            DWORD size = sizeof buffer, done = 0;
            if (readStream(record, 1, buffer, &size) != ERROR_SUCCESS ||
                !WriteFile(file, buffer, size, &done, nullptr) || done != size)
                break;
            if (size < sizeof buffer) {
                written = true;
                break;
            }
        }
        CloseHandle(file);
        if (!written)
            DeleteFileW(path);
    } else if (status != ERROR_SUCCESS) {
        SetLastError(status);
    }
    for (MSIHANDLE handle : {record, view, database})
        if (handle != 0)
            closeHandle(handle);
    return written;
}

extern "C" UINT WINAPI StopIfDevStudioOpen(MSIHANDLE install)
{
    HMODULE msi = GetModuleHandleA("msi.dll");
    char ask[8] = "", minutes[16] = "";
    if (msi != nullptr) {
        ReadProperty(msi, install, AskUserProperty, ask, sizeof ask);
        ReadProperty(msi, install, AskMinutesProperty, minutes, sizeof minutes);
    }
    MsiGate gate = {msi, install};
    GateSource source = {WriteMsiGate, &gate};
    bool asking = ask[0] == '1' && ask[1] == '\0';
    // "DevStudioCheck: " and the reason, within the escape's room.
    char line[256] = "DevStudioCheck: ";
    const DWORD prefix = sizeof "DevStudioCheck: " - 1;
    LookResult look = LookEverywhere(asking ? &source : nullptr, Minutes(minutes), line + prefix,
                                     sizeof line - prefix);
    // A check that could not look lets nothing through: the action fails,
    // which ends the installation (1603), and the log says why.
    if (look == LookFailed) {
        if (msi != nullptr)
            // An info message: the log alone shows it.
            SendToInstaller(msi, install, INSTALLMESSAGE_INFO, line);
        return ERROR_INSTALL_FAILURE;
    }
    bool open = look == LookOpen;
    if (msi != nullptr) {
        typedef UINT(WINAPI * SetPropertyFn)(MSIHANDLE, LPCSTR, LPCSTR);
        auto setProperty = MsiCall<SetPropertyFn>(msi, "MsiSetPropertyA");
        if (setProperty != nullptr)
            setProperty(install, CheckedProperty, "1");
        if (open)
            TellInstaller(msi, install);
    }
    return open ? ERROR_INSTALL_USEREXIT : ERROR_SUCCESS;
}
