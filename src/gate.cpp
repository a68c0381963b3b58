// Entry point: asks the user to close Developer Studio before the
// installation goes on, until it is gone or the user cancels.
#include <cstdlib>

#include "devstudio_scan.h"
#include "platform.h"
#include "station.h"

static const char InstallCaption[] = "Velmoric Installation";
static const char CloseDevStudioText[] =
    "To proceed with installation, please close Microsoft Developer Studio.";
static const char DevStudioOpenText[] =
    "ERROR: Cannot proceed with installation:  Microsoft Developer Studio is open.";

// The gate runs from a folder others can write to (an installer's temporary
// folder, or %TEMP% itself for an MSI), and Windows looks for a DLL that is
// not a KnownDLL in the program's own folder first. Drawing a box loads such
// DLLs on demand (uxtheme and the like), so from here on DLLs are looked for
// in the system folder only where the system offers that, and elsewhere at
// least not in the current folder; the manifest's side-by-side assemblies
// come first all the same.
static void RestrictDllSearch()
{
    // Looked up, not imported: Vista, and 7 without KB2533623, lack it, and
    // an import of it would keep the program from starting there.
    typedef BOOL(WINAPI * SetDefaultDllDirectoriesFn)(DWORD);
    FARPROC found = GetProcAddress(GetModuleHandleA("kernel32"), "SetDefaultDllDirectories");
    // Through void (*)(), which tells GCC's -Wcast-function-type that the
    // change of type is meant: FARPROC stands for any function.
    auto setDefault = reinterpret_cast<SetDefaultDllDirectoriesFn>(
        reinterpret_cast<void (*)()>(found));
    if (setDefault != nullptr && setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32))
        return;
    // Without it the most a program can do is take the current folder out of
    // the search. The program's own folder stays first: there a DLL planted
    // beside the gate can still be loaded when a box is drawn, and only a
    // folder that no one else can write to keeps it safe.
    SetDllDirectoryA("");
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    RestrictDllSearch();

    // A box on a window station that no one can see is on no screen: no one
    // could answer it, and the installation would wait until someone ended
    // it. Asked before the first scan: where no box can be seen, a scan could
    // change nothing, so the gate ends at once, as when no box can be shown,
    // and the installer's check decides. Restricting the DLL search stays
    // the first thing the gate does.
    if (StationInvisible())
        return 0;

    if (IsDevStudioOpen()) {
        int answer = MessageBoxA(nullptr, CloseDevStudioText, InstallCaption,
                                 MB_OKCANCEL | MB_ICONEXCLAMATION);
        // Cancel in the first box ends the run then and there, through the
        // runtime's normal exit so that its exit processing still runs.
        if (answer == IDCANCEL)
            std::exit(0);
    }

    // Checked again even when the first scan found nothing, in case
    // Developer Studio was started meanwhile.
    while (IsDevStudioOpen()) {
        int answer = MessageBoxA(nullptr, DevStudioOpenText, InstallCaption,
                                 MB_OKCANCEL | MB_ICONHAND);
        // A box that could not be shown will not be shown the next time
        // either; going round again would spin at full speed with nothing on
        // screen and hold up the installation, so it ends the loop as Cancel.
        // Such a box answers 0, or -1 where its window could not be made
        // (as Wine does): no button's number.
        if (answer == IDCANCEL || answer <= 0)
            break;
    }
    return 0;
}
