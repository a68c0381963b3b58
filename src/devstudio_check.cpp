// devstudio-check.dll: tells an installer, after the gate has ended, whether
// Microsoft Developer Studio is still open, so that it can stop instead of
// installing over the user's Cancel.
#include "devstudio_check.h"

#include <cstring>

#include "devstudio_scan.h"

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
    return IsDevStudioOpen() ? TRUE : FALSE;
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

// Hands the message to the installer; without any of the calls it needs the
// message is left out.
static void TellInstaller(HMODULE msi, MSIHANDLE install)
{
    typedef UINT(WINAPI * GetPropertyFn)(MSIHANDLE, LPCSTR, LPSTR, DWORD *);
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

    char own[StillOpenRoom];
    const char *text = StillOpenText;
    auto getProperty = MsiCall<GetPropertyFn>(msi, "MsiGetPropertyA");
    DWORD length = StillOpenRoom;
    if (getProperty != nullptr &&
        getProperty(install, StillOpenProperty, own, &length) == ERROR_SUCCESS && own[0] != '\0')
        text = own;
    else if (getProperty != nullptr) {
        // Our text around the product's name, read into its place in own:
        // the whole, with its zero, must fit in the room.
        const DWORD before = sizeof StillOpenBefore - 1, after = sizeof StillOpenAfter - 1;
        char *name = own + before;
        length = StillOpenRoom - before - after;
        if (getProperty(install, ProductNameProperty, name, &length) == ERROR_SUCCESS &&
            name[0] != '\0') {
            // Its end found by its zero, however length counts.
            std::memcpy(own, StillOpenBefore, before);
            std::memcpy(name + std::strlen(name), StillOpenAfter, after + 1);
            text = own;
        }
    }
    char shown[4 * StillOpenRoom];
    Escaped(text, shown);

    // Field 0 of an error record is the message's template.
    MSIHANDLE record = createRecord(1);
    if (record == 0)
        return;
    if (setString(record, 0, shown) == ERROR_SUCCESS)
        processMessage(install, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONHAND),
                       record);
    closeHandle(record);
}

extern "C" UINT WINAPI StopIfDevStudioOpen(MSIHANDLE install)
{
    bool open = IsDevStudioOpen();
    HMODULE msi = GetModuleHandleA("msi.dll");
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
