// The one boundary between the gate and the window system: the real platform
// header on Windows, our own stand-in everywhere else.
#pragma once

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include "win32_standin.h"
#endif
