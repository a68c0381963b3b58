// Test helper, never shipped: loads devstudio-check.dll by the path it is
// given, as an installer does, calls its IsDevStudioOpen and prints the
// answer, with its own pointer size and whether it runs under WoW64.
//   ask_check.exe DLL_PATH
#include <windows.h>

#include <cstdio>

#include "devstudio_check.h"
#include "lookup.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::printf("usage: ask_check DLL_PATH\n");
        return 2;
    }
    BOOL wow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow64);
    HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == nullptr) {
        std::printf("cannot load %s: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    // Exported as IsDevStudioOpen; declared under its C++ name.
    auto isOpen = LookUp<decltype(CheckIsDevStudioOpen)>(dll, "IsDevStudioOpen");
    if (isOpen == nullptr) {
        std::printf("no IsDevStudioOpen in %s\n", argv[1]);
        return 1;
    }
    BOOL open = isOpen();
    std::printf("bits=%u wow64=%d open=%d\n", unsigned(sizeof(void *) * 8), wow64 ? 1 : 0,
                open);
    FreeLibrary(dll);
    return 0;
}
