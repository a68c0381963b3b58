// Test helper, never shipped: the gate's first step as it was before it
// restricted where DLLs are loaded from. It scans as the gate does and, when
// Developer Studio is open, shows the gate's warning box, with the DLL
// search left as Windows sets it up: the program's own folder first. Run
// beside planted DLLs it must load one, or the planting tests can see
// nothing.
#include <windows.h>

#include "box_texts.h"
#include "devstudio_scan.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    if (IsDevStudioOpen())
        MessageBoxA(nullptr, kWarningText, kCaption, kWarningStyle);
    return 0;
}
