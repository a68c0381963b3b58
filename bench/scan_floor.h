// What every benchmark of the scan shares: the titles of its desktop and the
// floor it is measured against. Builds against the platform or the stand-in.
#pragma once

#include <cstdio>
#include <cstring>

#include "platform.h"

#include "../tests/wine/box_texts.h"

namespace scan_floor {

// Titles of the lengths a desktop really has; none matches, so every window
// is read, the scan's worst and most common case.
inline void Title(int i, char *title, std::size_t size)
{
    static const char *const kinds[] = {
        "Untitled - Notepad",
        "report-%d.txt - Text Editor",
        "Inbox (%d) - Mail",
        "C:\\Users\\setup\\Downloads\\package-%d - File Manager",
        "Program Manager",
        "Velmoric Installation - step %d of 12 - please wait while files are copied",
    };
    std::snprintf(title, size, kinds[i % 6], i);
}

// The least any scan must do: the same two title calls per window, into a
// buffer on the stack instead of the heap.
inline BOOL CALLBACK FloorProc(HWND window, LPARAM context)
{
    char title[512];
    if (GetWindowTextLengthA(window) <= 0)
        return TRUE;
    if (GetWindowTextA(window, title, sizeof title) <= 0)
        return TRUE;
    if (std::strstr(title, kPhrase) == nullptr)
        return TRUE;
    *reinterpret_cast<bool *>(context) = true;
    return FALSE;
}

inline bool FloorScan()
{
    bool found = false;
    EnumWindows(FloorProc, reinterpret_cast<LPARAM>(&found));
    return found;
}

} // namespace scan_floor
