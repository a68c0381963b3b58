// Test DLL, never shipped: stands for a DLL that someone has dropped into
// the folder a program runs from. The tests copy it there under the names of
// DLLs that are loaded on demand; whenever a process loads it, it leaves a
// marker beside itself (its own path with ".loaded" added) that names the
// process, and then refuses the load, so that nothing of it stays in there.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    char marker[MAX_PATH + 8];
    DWORD length = GetModuleFileNameA(instance, marker, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return FALSE;
    lstrcpyA(marker + length, ".loaded");
    char process[MAX_PATH];
    DWORD processLength = GetModuleFileNameA(nullptr, process, sizeof process);
    HANDLE file = CreateFileA(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written;
        WriteFile(file, process, processLength, &written, nullptr);
        CloseHandle(file);
    }
    return FALSE;
}
