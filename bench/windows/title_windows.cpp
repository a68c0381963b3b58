// Benchmark helper, never shipped: opens a given number of hidden top-level
// windows with ordinary titles, none of them Developer Studio's, signals the
// named event given on its command line, and keeps them open until its
// thread is told to quit.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "scan_floor.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: title_windows COUNT READY_EVENT\n");
        return 2;
    }
    int count = std::atoi(argv[1]);

    WNDCLASSA cls = {};
    cls.lpfnWndProc = DefWindowProcA;
    cls.hInstance = GetModuleHandleA(nullptr);
    cls.lpszClassName = "GateBenchTitleWindow";
    if (RegisterClassA(&cls) == 0)
        return 1;

    for (int i = 0; i < count; ++i) {
        char title[128];
        scan_floor::Title(i, title, sizeof title);
        // Not shown: the scan judges hidden windows like any other, and the
        // X server is spared a thousand mapped windows.
        if (CreateWindowExA(0, cls.lpszClassName, title, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                            nullptr, nullptr, cls.hInstance, nullptr) == nullptr)
            return 1;
    }

    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
    if (ready == nullptr)
        return 1;
    SetEvent(ready);
    CloseHandle(ready);

    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0)
        DispatchMessageA(&msg);
    return 0;
}
