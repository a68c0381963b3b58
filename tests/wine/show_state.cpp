// Test helper, never shipped: built into copies of the example installers
// in the gate's place, it writes down how the installer started it: whether
// the starter set a show state (STARTF_USESHOWWINDOW) and which one. On
// Windows the first ShowWindow of a process takes that state, so the gate's
// first box would take it too. Appends "flags=N show=N" to the file that
// SHOW_STATE_FILE names, then ends with 0, as the gate does when Developer
// Studio is not open.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    GetStartupInfoA(&startup);
    char path[MAX_PATH];
    DWORD length = GetEnvironmentVariableA("SHOW_STATE_FILE", path, sizeof path);
    if (length == 0 || length >= sizeof path)
        return 0;
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    char line[64];
    int size = wsprintfA(line, "flags=%lu show=%u\r\n", startup.dwFlags & STARTF_USESHOWWINDOW,
                         startup.wShowWindow);
    DWORD written;
    WriteFile(file, line, size, &written, nullptr);
    CloseHandle(file);
    return 0;
}
