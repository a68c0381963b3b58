// Entry point: asks the user to close Developer Studio before the
// installation goes on, until it is gone or the user cancels.
#include <cstdlib>

#include "devstudio_scan.h"
#include "platform.h"

static const char InstallCaption[] = "Velmoric Installation";
static const char CloseDevStudioText[] =
    "To proceed with installation, please close Microsoft Developer Studio.";
static const char DevStudioOpenText[] =
    "ERROR: Cannot proceed with installation:  Microsoft Developer Studio is open.";

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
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
