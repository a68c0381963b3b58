// Test helper, never shipped: opens top-level windows with the titles it is
// told, and closes them again on request, as programs a user starts and quits.
//
// Commands on standard input, one a line; each is answered on standard
// output once it has taken effect:
//   open shown|hidden|minimized|hung TITLE      ->  opened N visible=0|1 iconic=0|1
//   open-unicode shown|hidden|minimized TITLE   ->  opened N visible=0|1 iconic=0|1
//                                                   (or failed N error=GetLastError)
//   close N                                     ->  closed N
//   window N                                    ->  window N HANDLE
//   read HANDLE                                 ->  title length=L copied=C bytes=HEX
//   ping N                                      ->  ping N answered|unanswered
//   refuse-boxes DLL                            ->  refusing boxes
//   end-boxes DLL                               ->  ending boxes
//   quit (or end of input)
// The first line out is "ready bits=32|64 wow64=0|1 screen=WxH acp=CODEPAGE":
// how it was built, whether it runs under WoW64 (32-bit on 64-bit Windows),
// the size of the screen it sees (that of the virtual desktop it is on, once
// Wine's explorer serves it with a display driver), and the ANSI code page
// this process runs with (and so every program started with the same locale).
// N counts the opened windows from 1. open makes an ANSI window; hung makes
// it shown on a thread of its own that then never reads a message again, as
// a program that has stopped responding (close refuses it; it goes when this
// program ends). open-unicode makes a Unicode window, its title UTF-8 text
// in which \uXXXX stands for one UTF-16 unit and \\ for a backslash. window
// tells a window's handle (hex), and read reads the title of any window by
// handle as the gate does, from another program: the ANSI length, then the
// ANSI text in a buffer of length + 1, in hex. ping sends a message to
// window N and tells whether it was answered within 2 s. refuse-boxes sets
// the hook of refuse_boxes.dll (its Windows path) for the whole desktop, so
// that no box of the gate can be made; end-boxes sets the one that ends each
// box of the gate with no button as it is shown. Either holds until this
// program ends.
// Under Wine the hook reaches only programs of the setter's own bitness, so
// on a 64-bit desktop the 32-bit build sets it for the 32-bit gate.
#include <windows.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "helper_lines.h"
#include "lookup.h"
#include "refuse_boxes.h"

static const char WindowClass[] = "GateTestTitledWindow";
static const wchar_t UnicodeWindowClass[] = L"GateTestUnicodeWindow";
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

static void Show(HWND window, const char *show)
{
    if (std::strcmp(show, "shown") == 0)
        ShowWindow(window, SW_SHOWNOACTIVATE);
    else if (std::strcmp(show, "minimized") == 0)
        ShowWindow(window, SW_SHOWMINNOACTIVE);
    // "hidden": created without WS_VISIBLE, left so.
}

static HWND OpenTitledWindow(const char *show, const char *title)
{
    HWND window = CreateWindowExA(0, WindowClass, title, WS_OVERLAPPEDWINDOW, 40, 40, 400, 200,
                                  nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    if (window != nullptr)
        Show(window, show);
    return window;
}

static int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// UTF-8 with \uXXXX and \\ escapes to UTF-16; false for text that is not UTF-8.
static bool DecodeTitle(const char *text, std::wstring &title)
{
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (units <= 0)
        return false;
    std::wstring wide(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, &wide[0], units);
    wide.resize(static_cast<size_t>(units) - 1);
    title.clear();
    for (size_t i = 0; i < wide.size(); ++i) {
        if (wide[i] == L'\\' && i + 1 < wide.size() && wide[i + 1] == L'\\') {
            title += L'\\';
            ++i;
            continue;
        }
        if (wide[i] == L'\\' && i + 5 < wide.size() && wide[i + 1] == L'u') {
            int unit = 0;
            bool hex = true;
            for (size_t k = i + 2; k < i + 6; ++k) {
                int digit = HexDigit(wide[k]);
                hex = hex && digit >= 0;
                unit = unit * 16 + digit;
            }
            if (hex) {
                title += static_cast<wchar_t>(unit);
                i += 5;
                continue;
            }
        }
        title += wide[i];
    }
    return true;
}

static HWND OpenUnicodeWindow(const char *show, const char *text)
{
    std::wstring title;
    if (!DecodeTitle(text, title))
        return nullptr;
    HWND window = CreateWindowExW(0, UnicodeWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, 40,
                                  40, 400, 200, nullptr, nullptr, GetModuleHandleW(nullptr),
                                  nullptr);
    if (window != nullptr)
        Show(window, show);
    return window;
}

struct HungWindow {
    const char *title;
    HANDLE made;
    HWND window;
};

// Makes the window, lets the opener go on, and never looks at its queue again.
static DWORD WINAPI RunHungWindow(LPVOID context)
{
    HungWindow *hung = static_cast<HungWindow *>(context);
    hung->window = OpenTitledWindow("shown", hung->title);
    SetEvent(hung->made);
    Sleep(INFINITE);
    return 0;
}

static HWND OpenHungWindow(const char *title)
{
    HungWindow hung = {title, CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr};
    if (hung.made == nullptr)
        return nullptr;
    HANDLE thread = CreateThread(nullptr, 0, RunHungWindow, &hung, 0, nullptr);
    if (thread != nullptr) {
        WaitForSingleObject(hung.made, INFINITE);
        CloseHandle(thread);
    }
    CloseHandle(hung.made);
    return hung.window;
}

static HWND Handle(const char *hex)
{
    return reinterpret_cast<HWND>(static_cast<UINT_PTR>(std::strtoull(hex, nullptr, 16)));
}

// The gate's two calls on another program's window, and what they gave.
static void ReadTitle(HWND window)
{
    int length = GetWindowTextLengthA(window);
    std::vector<char> text(length > 0 ? static_cast<size_t>(length) + 2 : 1, '\0');
    int copied = length > 0 ? GetWindowTextA(window, text.data(), length + 1) : 0;
    std::printf(REPLY_TITLE " length=%d copied=%d bytes=", length, copied);
    for (int i = 0; i < copied && i < length; ++i)
        std::printf("%02x", static_cast<unsigned char>(text[static_cast<size_t>(i)]));
    std::printf("\n");
    std::fflush(stdout);
}

// Sets hook, looked up in the DLL, for the whole desktop.
static void SetBoxHook(HMODULE dll, HOOKPROC hook, const char *name, const char *done)
{
    HHOOK set = hook != nullptr ? SetWindowsHookExA(WH_CBT, hook, dll, 0) : nullptr;
    if (set != nullptr)
        std::printf("%s\n", done);
    else
        std::printf("cannot set %s (%lu)\n", name, GetLastError());
    std::fflush(stdout);
}

// Window number, if it is open.
static HWND Opened(const std::vector<HWND> &windows, int number)
{
    return number >= 1 && number <= static_cast<int>(windows.size()) ? windows[number - 1]
                                                                     : nullptr;
}

// Runs one command; false at quit.
static bool RunCommand(const char *line, std::vector<HWND> &windows)
{
    char show[16];
    char hex[32];
    int number = 0;
    int used = 0;
    // sizeof a command: its length and the blank after it.
    bool unicode = std::strncmp(line, CMD_OPEN_UNICODE " ", sizeof CMD_OPEN_UNICODE) == 0;
    const char *open = unicode ? line + sizeof CMD_OPEN_UNICODE
                       : std::strncmp(line, CMD_OPEN " ", sizeof CMD_OPEN) == 0 ? line + sizeof CMD_OPEN
                                                                                : nullptr;
    if (open != nullptr && std::sscanf(open, "%15s %n", show, &used) == 1 && used > 0) {
        const char *title = open + used;
        HWND window = unicode                          ? OpenUnicodeWindow(show, title)
                      : std::strcmp(show, "hung") == 0 ? OpenHungWindow(title)
                                                       : OpenTitledWindow(show, title);
        DWORD error = window == nullptr ? GetLastError() : 0;
        windows.push_back(window);
        if (window == nullptr)
            Reply(REPLY_OPEN_FAILED " %d error=%d", static_cast<int>(windows.size()), static_cast<int>(error));
        else
            Reply(REPLY_OPENED " %d visible=%d iconic=%d", static_cast<int>(windows.size()),
                  IsWindowVisible(window) ? 1 : 0, IsIconic(window) ? 1 : 0);
    } else if (std::sscanf(line, CMD_CLOSE " %d", &number) == 1 && Opened(windows, number) != nullptr) {
        // Only the thread that made a window can destroy it: not a hung one.
        if (DestroyWindow(windows[number - 1])) {
            windows[number - 1] = nullptr;
            Reply(REPLY_CLOSED " %d", number);
        } else {
            Reply("cannot close %d (%d)", number, static_cast<int>(GetLastError()));
        }
    } else if (std::sscanf(line, CMD_WINDOW " %d", &number) == 1 && Opened(windows, number) != nullptr) {
        std::printf(CMD_WINDOW " %d %" PRIx64 "\n", number,
                    static_cast<uint64_t>(reinterpret_cast<UINT_PTR>(windows[number - 1])));
        std::fflush(stdout);
    } else if (std::sscanf(line, CMD_READ " %31s", hex) == 1) {
        ReadTitle(Handle(hex));
    } else if (std::sscanf(line, CMD_PING " %d", &number) == 1 && Opened(windows, number) != nullptr) {
        DWORD_PTR result = 0;
        bool answered = SendMessageTimeoutA(windows[number - 1], WM_NULL, 0, 0, SMTO_NORMAL,
                                            kPingMilliseconds, &result) != 0;
        std::printf(CMD_PING " %d %s\n", number,
                    answered ? REPLY_PING_ANSWERED : REPLY_PING_UNANSWERED);
        std::fflush(stdout);
    } else if (std::strncmp(line, CMD_REFUSE_BOXES " ", sizeof CMD_REFUSE_BOXES) == 0) {
        HMODULE dll = LoadLibraryA(line + sizeof CMD_REFUSE_BOXES);
        SetBoxHook(dll, dll ? LOOK_UP(dll, RefuseBoxProc) : nullptr, "RefuseBoxProc",
                   REPLY_REFUSING_BOXES);
    } else if (std::strncmp(line, CMD_END_BOXES " ", sizeof CMD_END_BOXES) == 0) {
        HMODULE dll = LoadLibraryA(line + sizeof CMD_END_BOXES);
        SetBoxHook(dll, dll ? LOOK_UP(dll, EndBoxProc) : nullptr, "EndBoxProc", REPLY_ENDING_BOXES);
    } else if (std::strcmp(line, CMD_QUIT) == 0) {
        return false;
    } else {
        std::printf(REPLY_UNKNOWN " %s\n", line);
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
    WNDCLASSW unicodeClass = {};
    unicodeClass.lpfnWndProc = DefWindowProcW;
    unicodeClass.hInstance = GetModuleHandleW(nullptr);
    unicodeClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    unicodeClass.lpszClassName = UnicodeWindowClass;
    if (RegisterClassW(&unicodeClass) == 0)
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
    std::printf(LINE_READY " bits=%d wow64=%d screen=%dx%d acp=%u\n", static_cast<int>(sizeof(void *) * 8),
                IsWow64Process(GetCurrentProcess(), &wow64) && wow64 ? 1 : 0,
                GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), GetACP());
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
