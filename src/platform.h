// The one boundary between the gate and the window system (and, for the
// check DLL, the Windows Installer's types): the real platform headers on
// Windows, our own stand-in everywhere else.
#pragma once

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// Types and constants only: the check DLL looks msi.dll's calls up, and
// those of the sessions, the users' environments and security descriptors.
#include <msi.h>
#include <sddl.h>
#include <userenv.h>
#include <wtsapi32.h>
#else
#include "win32_standin.h"
#endif
