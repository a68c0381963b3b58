// Test helper, never shipped: opens top-level windows with the titles it is
// told, and closes them again on request, as programs a user starts and quits.
//
// First writes "ready bits=32|64 wow64=0|1": how it was built and whether it
// runs under WoW64 (32-bit on 64-bit Windows). Then takes commands on
// standard input, one a line; each is answered on standard output once it
// has taken effect:
//   open shown|hidden|minimized TITLE   ->  opened N visible=0|1 iconic=0|1
//   close N                             ->  closed N
//   refuse-boxes DLL                    ->  refusing boxes
//   quit (or end of input)
// N counts the opened windows from 1. refuse-boxes sets the hook of
// refuse_boxes.dll (its Windows path) for the whole desktop, so that no box
// of the gate can be made; it holds until this program ends. Under Wine the
// hook reaches only programs of the setter's own bitness, so on a 64-bit
// desktop the 32-bit build sets it for the 32-bit gate.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static const char WindowClass[] = "GateTestTitledWindow";
static const UINT CommandMessage = WM_APP + 1; // lParam: a line from malloc, or 0 at the end

static void Reply(const char *format, int number, int a = 0, int b = 0)
{
    std::printf(format, number, a, b);
    std::printf("\n");
    std::fflush(stdout);
}

// Stdin blocks, so it is read on a thread of its own while the window thread
// goes on answering its windows' messages.
static DWORD WINAPI ReadCommands(LPVOID windowThread)
{
    DWORD thread = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(windowThread));
    char line[4096];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        line[std::strcspn(line, "\r\n")] = '\0';
        char *copy = static_cast<char *>(std::malloc(std::strlen(line) + 1));
        std::strcpy(copy, line);
        PostThreadMessageA(thread, CommandMessage, 0, reinterpret_cast<LPARAM>(copy));
    }
    PostThreadMessageA(thread, CommandMessage, 0, 0);
    return 0;
}

static HWND OpenTitledWindow(const char *show, const char *title)
{
    HWND window = CreateWindowExA(0, WindowClass, title, WS_OVERLAPPEDWINDOW, 40, 40, 400, 200,
                                  nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    if (window == nullptr)
        return nullptr;
    if (std::strcmp(show, "shown") == 0)
        ShowWindow(window, SW_SHOWNOACTIVATE);
    else if (std::strcmp(show, "minimized") == 0)
        ShowWindow(window, SW_SHOWMINNOACTIVE);
    // "hidden": created without WS_VISIBLE, left so.
    return window;
}

// Runs one command; false at quit.
static bool RunCommand(const char *line, std::vector<HWND> &windows)
{
    char show[16];
    int number = 0;
    int used = 0;
    if (std::sscanf(line, "open %15s %n", show, &used) == 1 && used > 0) {
        HWND window = OpenTitledWindow(show, line + used);
        windows.push_back(window);
        if (window == nullptr)
            Reply("failed %d", static_cast<int>(windows.size()));
        else
            Reply("opened %d visible=%d iconic=%d", static_cast<int>(windows.size()),
                  IsWindowVisible(window) ? 1 : 0, IsIconic(window) ? 1 : 0);
    } else if (std::sscanf(line, "close %d", &number) == 1 && number >= 1 &&
               number <= static_cast<int>(windows.size()) && windows[number - 1] != nullptr) {
        DestroyWindow(windows[number - 1]);
        windows[number - 1] = nullptr;
        Reply("closed %d", number);
    } else if (std::strncmp(line, "refuse-boxes ", 13) == 0) {
        HMODULE dll = LoadLibraryA(line + 13);
        FARPROC proc = dll != nullptr ? GetProcAddress(dll, "RefuseBoxProc") : nullptr;
        HHOOK hook = proc != nullptr ? SetWindowsHookExA(WH_CBT, reinterpret_cast<HOOKPROC>(
                                                                     reinterpret_cast<void *>(proc)),
                                                         dll, 0)
                                     : nullptr;
        std::printf(hook != nullptr ? "refusing boxes\n" : "cannot refuse boxes (%lu)\n",
                    GetLastError());
        std::fflush(stdout);
    } else if (std::strcmp(line, "quit") == 0) {
        return false;
    } else {
        std::printf("unknown command: %s\n", line);
        std::fflush(stdout);
    }
    return true;
}

int main()
{
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcA;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = WindowClass;
    if (RegisterClassA(&windowClass) == 0)
        return 1;

    // The queue must exist before the reader posts to it.
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
    HANDLE reader = CreateThread(nullptr, 0, ReadCommands,
                                 reinterpret_cast<LPVOID>(static_cast<UINT_PTR>(GetCurrentThreadId())),
                                 0, nullptr);
    if (reader == nullptr)
        return 1;
    BOOL wow64 = FALSE;
    std::printf("ready bits=%d wow64=%d\n", static_cast<int>(sizeof(void *) * 8),
                IsWow64Process(GetCurrentProcess(), &wow64) && wow64 ? 1 : 0);
    std::fflush(stdout);

    std::vector<HWND> windows;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        if (message.hwnd == nullptr && message.message == CommandMessage) {
            char *line = reinterpret_cast<char *>(message.lParam);
            bool goOn = line != nullptr && RunCommand(line, windows);
            std::free(line);
            if (!goOn)
                break;
            continue;
        }
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    for (HWND window : windows)
        if (window != nullptr)
            DestroyWindow(window);
    return 0;
}
