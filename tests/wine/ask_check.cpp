// Test helper, never shipped: loads devstudio-check.dll by the path it is
// given, as an installer does, and asks it as each kind of installer does:
// IsDevStudioOpen (NSIS, Inno Setup), then StopIfDevStudioOpen (an MSI's
// custom action, here from a process that has not loaded msi.dll). Prints
// the answers, with its own pointer size, whether it runs under WoW64 and
// whether msi.dll is loaded afterwards. With "look", LookForDevStudio alone,
// as the includes ask it (no gate: never asking), and its answer and reason:
// "look=N reason=TEXT".
//   ask_check.exe DLL_PATH [look]
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "devstudio_check.h"
#include "lookup.h"

int main(int argc, char **argv)
{
    if (argc != 2 && !(argc == 3 && std::strcmp(argv[2], "look") == 0)) {
        std::printf("usage: ask_check DLL_PATH [look]\n");
        return 2;
    }
    BOOL wow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow64);
    HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == nullptr) {
        std::printf("cannot load %s: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    if (argc == 3) {
        auto look = LOOK_UP(dll, LookForDevStudio);
        if (look == nullptr) {
            std::printf("no LookForDevStudio in %s\n", argv[1]);
            return 1;
        }
        char reason[256] = "";
        int answer = look(nullptr, 0, reason, sizeof reason);
        std::printf("look=%d reason=%s\n", answer, reason);
        std::fflush(stdout);
        FreeLibrary(dll);
        return 0;
    }
    // IsDevStudioOpen is declared under its C++ name; StopIfDevStudioOpen
    // under its own.
    auto isOpen = LookUp<decltype(CheckIsDevStudioOpen)>(dll, "IsDevStudioOpen");
    auto stop = LOOK_UP(dll, StopIfDevStudioOpen);
    if (isOpen == nullptr || stop == nullptr) {
        std::printf("no IsDevStudioOpen or StopIfDevStudioOpen in %s\n", argv[1]);
        return 1;
    }
    BOOL open = isOpen();
    // No installer's handle: with msi.dll not loaded, none is used.
    UINT stopped = stop(0);
    std::printf("bits=%u wow64=%d open=%d stop=%u msi=%d\n", unsigned(sizeof(void *) * 8),
                wow64 ? 1 : 0, open, stopped, GetModuleHandleA("msi.dll") != nullptr ? 1 : 0);
    FreeLibrary(dll);
    return 0;
}
