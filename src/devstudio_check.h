// The entry points of devstudio-check.dll, which an installer calls once the
// gate has ended to learn whether Microsoft Developer Studio is still open.
#pragma once

#include "platform.h"

// Non-zero while a top-level window's title holds Developer Studio's name,
// by the gate's own scan: 1 when one does, on this desktop or (on a window
// station that no one can see) on a user's; 2 when a user's desktop could
// not be looked at. Exported as IsDevStudioOpen (devstudio_check.def): the
// scan's C++ function already has that name.
extern "C" BOOL WINAPI CheckIsDevStudioOpen();

// The same look, for the includes: with gate (the gate's file; null or empty
// for none) it asks, on a window station that no one can see, the user of
// each session where Developer Studio is open, for minutes at most (0: no
// limit), then looks again. Answers as IsDevStudioOpen does; with 2, reason
// (room bytes) says why, naming the session.
extern "C" int WINAPI LookForDevStudio(LPCWSTR gate, DWORD minutes, LPSTR reason, DWORD room);

// rundll32's entries, for the copy of this DLL that the look starts on a
// user's desktop: the probe (its exit code says what the scan found) and
// the asking helper (it runs the gate beside it until it ends or the
// installer named by the mutex on its command line lets go or ends).
extern "C" void CALLBACK ProbeDevStudio(HWND, HINSTANCE, LPSTR, int);
extern "C" void CALLBACK AskDevStudioUser(HWND, HINSTANCE, LPSTR mutexName, int);

// A Windows Installer custom action (a DLL from the Binary table). Once it
// has looked it sets the property DevStudioChecked to 1; where it could not
// look it logs why and fails (ERROR_INSTALL_FAILURE). With the property
// DEVSTUDIOGATEASKUSER set to 1 it asks as LookForDevStudio does, by the
// gate's Binary row, for DEVSTUDIOGATEASKMINUTES at most. While Developer
// Studio is open it tells the installer why it stops and returns
// ERROR_INSTALL_USEREXIT, which ends the installation as a Cancel would;
// otherwise ERROR_SUCCESS.
extern "C" UINT WINAPI StopIfDevStudioOpen(MSIHANDLE install);
