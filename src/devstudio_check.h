// The entry points of devstudio-check.dll, which an installer calls once the
// gate has ended to learn whether Microsoft Developer Studio is still open.
#pragma once

#include "platform.h"

// Non-zero while a top-level window's title holds Developer Studio's name,
// by the gate's own scan. Exported as IsDevStudioOpen (devstudio_check.def):
// the scan's C++ function already has that name.
extern "C" BOOL WINAPI CheckIsDevStudioOpen();

// A Windows Installer custom action (a DLL from the Binary table). Once it
// has looked it sets the property DevStudioChecked to 1. While Developer
// Studio is open it tells the installer why it stops and returns
// ERROR_INSTALL_USEREXIT, which ends the installation as a Cancel would;
// otherwise ERROR_SUCCESS.
extern "C" UINT WINAPI StopIfDevStudioOpen(MSIHANDLE install);
