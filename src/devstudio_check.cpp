// devstudio-check.dll: tells an installer, after the gate has ended, whether
// Microsoft Developer Studio is still open, so that it can stop instead of
// installing over the user's Cancel.
#include "devstudio_check.h"

#include "devstudio_scan.h"

// Shown by the installer itself (an error box in a full or basic UI, the log
// alone when it is quiet): the DLL has no window of its own.
static const char StillOpenText[] =
    "Microsoft Developer Studio is still open, so Velmoric was not installed. "
    "Close Developer Studio and run the installation again.";

extern "C" BOOL WINAPI CheckIsDevStudioOpen()
{
    return IsDevStudioOpen() ? TRUE : FALSE;
}

// Hands the message to the installer through msi.dll, which the process that
// runs the custom action has loaded already. Looked up, not imported: the DLL
// then loads in any installer (NSIS and Inno Setup call only the other entry
// point), and GetModuleHandle, unlike LoadLibrary, never searches a folder
// for it. Without msi.dll or any of its calls the message is left out.
static void TellInstaller(MSIHANDLE install)
{
    typedef MSIHANDLE(WINAPI * CreateRecordFn)(UINT);
    typedef UINT(WINAPI * RecordSetStringFn)(MSIHANDLE, UINT, LPCSTR);
    typedef int(WINAPI * ProcessMessageFn)(MSIHANDLE, INSTALLMESSAGE, MSIHANDLE);
    typedef UINT(WINAPI * CloseHandleFn)(MSIHANDLE);

    HMODULE msi = GetModuleHandleA("msi.dll");
    if (msi == nullptr)
        return;
    // Through void (*)(), which tells GCC's -Wcast-function-type that the
    // change of type is meant: FARPROC stands for any function.
    auto createRecord = reinterpret_cast<CreateRecordFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(msi, "MsiCreateRecord")));
    auto setString = reinterpret_cast<RecordSetStringFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(msi, "MsiRecordSetStringA")));
    auto processMessage = reinterpret_cast<ProcessMessageFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(msi, "MsiProcessMessage")));
    auto closeHandle = reinterpret_cast<CloseHandleFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(msi, "MsiCloseHandle")));
    if (createRecord == nullptr || setString == nullptr || processMessage == nullptr ||
        closeHandle == nullptr)
        return;

    // Field 0 of an error record is the message's template; ours has no
    // [brackets] for the installer to format.
    MSIHANDLE record = createRecord(1);
    if (record == 0)
        return;
    if (setString(record, 0, StillOpenText) == ERROR_SUCCESS)
        processMessage(install, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONHAND),
                       record);
    closeHandle(record);
}

extern "C" UINT WINAPI StopIfDevStudioOpen(MSIHANDLE install)
{
    if (!IsDevStudioOpen())
        return ERROR_SUCCESS;
    TellInstaller(install);
    return ERROR_INSTALL_USEREXIT;
}
