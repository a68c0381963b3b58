// Test helper DLL, never shipped: a computer-based-training hook that keeps
// the gate's boxes from being made, for the test of a desktop on which no
// box can be shown. open_windows.exe sets it for the whole desktop; Wine,
// like Windows, loads this DLL into each program that creates a window and
// calls the hook there.
#include <windows.h>

// Only the gate's own dialogs are refused: the helpers go on as they were.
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

extern "C" __declspec(dllexport) LRESULT CALLBACK RefuseBoxProc(int code, WPARAM wParam,
                                                                LPARAM lParam)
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
