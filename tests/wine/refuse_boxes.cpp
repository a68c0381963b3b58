// Test helper DLL, never shipped: computer-based-training hooks for the
// tests of a desktop on which no box can be shown. RefuseBoxProc keeps the
// gate's boxes from being made (MessageBoxA answers -1); EndBoxProc ends
// each one as it is about to be shown, with no button (MessageBoxA answers
// 0). open_windows.exe sets one of them for the whole desktop; Wine, like
// Windows, loads this DLL into each program that creates a window and calls
// the hook there.
#include <windows.h>

#include "refuse_boxes.h"

// Only the gate's own dialogs are refused or ended: the helpers go on as
// they were.
static bool InTheGate()
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    const char *name = path;
    for (DWORD i = 0; i < length; ++i)
        if (path[i] == '\\' || path[i] == '/')
            name = path + i + 1;
    return length > 0 && lstrcmpiA(name, "devstudio-gate.exe") == 0;
}

extern "C" __declspec(dllexport) LRESULT CALLBACK RefuseBoxProc(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HCBT_CREATEWND) {
        const CREATESTRUCTA *create = reinterpret_cast<CBT_CREATEWNDA *>(lParam)->lpcs;
        // A message box is a dialog: its class is the dialog class's atom.
        bool dialog = reinterpret_cast<UINT_PTR>(create->lpszClass) == 32770;
        if (dialog && InTheGate())
            return 1; // not made
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

extern "C" __declspec(dllexport) LRESULT CALLBACK EndBoxProc(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HCBT_ACTIVATE) {
        HWND window = reinterpret_cast<HWND>(wParam);
        char name[16];
        // By then the dialog is made and its dialog procedure has run, so
        // EndDialog is taken as the box's own answer.
        if (GetClassNameA(window, name, sizeof name) > 0 && lstrcmpA(name, "#32770") == 0 &&
            InTheGate())
            EndDialog(window, 0);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}
