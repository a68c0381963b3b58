// Test helper, never shipped: waits for the gate's message box, tells what
// it shows, and answers it as a user would.
//
// First writes "ready bits=32|64 wow64=0|1 screen=WxH acp=CODEPAGE": how it
// was built, whether it runs under WoW64 (32-bit on 64-bit Windows), the size
// of the screen it sees (that of its virtual desktop, once Wine's explorer
// serves it with a display driver) and its ANSI code page. Commands on
// standard input, one a line:
//   answer ok|cancel|close|wmclose|esc SECONDS [CAPTION]
//     waits up to SECONDS for a visible box captioned "Velmoric Installation"
//     (the gate's), or CAPTION (an installer's own message box),
//     then writes
//       box class=C owner=0|1 topmost=0|1 rect=L,T,R,B icon=I wow64=W buttons=B text=TEXT
//     (W: 1 when the box's program runs under WoW64, -1 when that cannot be told)
//     answers it (ok/cancel: clicks that button; close: the close button of
//     the title bar; wmclose: WM_CLOSE; esc: the Esc key), waits until it is
//     gone and writes "answered", or "stuck" when it stays. "nobox" when no
//     box came up in time.
//   look SECONDS [CAPTION]
//     waits for the box as above and writes its "box" line, leaving it up.
//   state SECONDS [CAPTION]
//     waits for the box as above, once its icon is painted (as a user first
//     sees it), leaves it up and writes
//       state foreground=F active=A focus=ID ok=X,Y cancel=X,Y fgexe=EXE fgtitle=TITLE
//     F: box when the foreground window is the box, else the foreground
//     window's class (none: no foreground window); A: box, none or the class
//     of its thread's active window; ID: the control id of its thread's focus
//     (0: none); X,Y: the middle of the button on the screen (-1,-1: none);
//     EXE and TITLE: the program and title of the foreground window. Then
//   gone SECONDS
//     waits up to SECONDS for that box to go: "answered", or "stuck".
//   texts CAPTION
//     writes "texts T|T|..." with the texts of the visible controls other
//     than buttons of the first visible top-level window whose caption
//     begins with CAPTION (a wizard's page), each on one line (its line
//     breaks as blanks), or "nowindow" when there is none.
//   press LABEL SECONDS CAPTION
//     waits up to SECONDS for a visible top-level window whose caption begins
//     with CAPTION (an installer's wizard: its caption goes on with the
//     page's name) and that has a visible, enabled button (Button, or
//     TNewButton in Inno Setup's wizard) labelled LABEL
//     (its & mnemonic left out), clicks it and writes "pressed"; otherwise
//     "nobutton LABEL:ID:enabled|disabled,... windows=CAPTION|..." with the
//     buttons it last saw in such a window and the captions of the visible
//     top-level windows.
//   point LABEL SECONDS CAPTION
//     as press, but writes "at X,Y", the middle of the button on the screen,
//     for a click through the X server, and leaves it unclicked.
//   quit (or end of input)
// What the box shows is written in the ANSI code page.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "box_texts.h"
#include "helper_lines.h"

struct BoxContents {
    std::string text;
    std::string buttons; // "OK:1:default,Cancel:2": label, control id, default mark
    std::string icon = "none";
    HWND okButton = nullptr;
    HWND cancelButton = nullptr;
};

// Tells the stock icons apart by the colours the control shows on the
// screen: the exclamation sign is orange, the stop sign red. Icon handles
// are of no use for this here: each process loads its own copy of a stock
// icon under a handle of its own.
static std::string IconSeen(HWND control)
{
    RECT rect;
    if (!GetWindowRect(control, &rect))
        return "gone";
    int width = rect.right - rect.left;
    int height = rect.bottom - rect.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    int orange = 0;
    int red = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            COLORREF colour = GetPixel(memory, x, y);
            int r = GetRValue(colour), g = GetGValue(colour), b = GetBValue(colour);
            if (r > 200 && g >= 100 && g < 220 && b < 100)
                ++orange;
            else if (r > 150 && g < 90 && b < 90)
                ++red;
        }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    // An eighth of the icon's area in one colour and next to none of the
    // other names it; anything else is not (yet) one of the two.
    int enough = width * height / 8;
    int trace = width * height / 64;
    if (orange >= enough && red <= trace)
        return "exclamation";
    if (red >= enough && orange <= trace)
        return "hand";
    return "unknown(orange=" + std::to_string(orange) + ",red=" + std::to_string(red) +
           ",of=" + std::to_string(width * height) + ")";
}

// The icon is read off the screen, so another window over it hides it: under
// load Wine can let the window it activated as the gate's warning box went
// (the NSIS wizard) draw over the error box that follows. Such a box is
// raised, not activated, before it is looked at again: what is read is its
// icon, and the foreground and the active window stay as they came (the
// click cases check those).
static void RaiseIfCovered(HWND control)
{
    RECT rect;
    if (!GetWindowRect(control, &rect))
        return;
    POINT middle = {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
    HWND box = GetAncestor(control, GA_ROOT);
    HWND over = WindowFromPoint(middle);
    if (over != nullptr && GetAncestor(over, GA_ROOT) != box)
        SetWindowPos(box, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

// The box may not be painted yet when it is first seen; on a loaded
// machine that can take seconds. An icon control that holds no icon (Wine's
// box of an MSI's error action shows one) is "none" at once: its handle is
// set before the box is shown, so there is nothing to wait for, and waiting
// for a colour it will never show held the user's answer back by
// kIconSeconds at each look.
static std::string IconName(HWND control)
{
    if (SendMessageA(control, STM_GETICON, 0, 0) == 0)
        return "none";
    std::string seen;
    for (DWORD start = GetTickCount(); GetTickCount() - start < kIconSeconds * 1000; Sleep(30)) {
        seen = IconSeen(control);
        if (seen.compare(0, 7, "unknown") != 0)
            break;
        RaiseIfCovered(control);
    }
    return seen;
}

// 1 when the process is a 32-bit one on 64-bit Windows, 0 when not, -1 when
// that cannot be told.
static int RunsUnderWow64(HANDLE process)
{
    BOOL wow64 = FALSE;
    if (process == nullptr || !IsWow64Process(process, &wow64))
        return -1;
    return wow64 ? 1 : 0;
}

static int BoxUnderWow64(HWND box)
{
    DWORD id = 0;
    GetWindowThreadProcessId(box, &id);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    int wow64 = RunsUnderWow64(process);
    if (process != nullptr)
        CloseHandle(process);
    return wow64;
}

static BOOL CALLBACK ReadControl(HWND control, LPARAM context)
{
    BoxContents &box = *reinterpret_cast<BoxContents *>(context);
    if (!IsWindowVisible(control))
        return TRUE; // the box's template may hold buttons it does not use
    char className[64] = "";
    char text[1024] = "";
    GetClassNameA(control, className, sizeof className);
    GetWindowTextA(control, text, sizeof text);
    LONG style = GetWindowLongA(control, GWL_STYLE);
    int id = GetDlgCtrlID(control);
    if (lstrcmpiA(className, "Button") == 0) {
        if (!box.buttons.empty())
            box.buttons += ',';
        box.buttons += std::string(text) + ':' + std::to_string(id);
        if ((style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
            box.buttons += ":default";
        if (id == IDOK)
            box.okButton = control;
        if (id == IDCANCEL)
            box.cancelButton = control;
    } else if (lstrcmpiA(className, "Static") == 0) {
        if ((style & SS_TYPEMASK) == SS_ICON)
            box.icon = IconName(control);
        else if (text[0] != '\0') {
            // One line out, as for a page's texts.
            for (char *c = text; *c != '\0'; ++c)
                if (*c == '\r' || *c == '\n')
                    *c = ' ';
            box.text = text;
        }
    }
    return TRUE;
}

// The first visible window of that caption that has a size: Inno Setup
// keeps a window of its own under its title ("Setup", its boxes' caption),
// shown but of no size.
static HWND WaitForBox(int seconds, const char *caption)
{
    for (DWORD start = GetTickCount(); GetTickCount() - start < DWORD(seconds) * 1000;
         Sleep(20)) {
        for (HWND box = nullptr; (box = FindWindowExA(nullptr, box, nullptr, caption)) != nullptr;) {
            RECT rect;
            if (IsWindowVisible(box) && GetWindowRect(box, &rect) && rect.right > rect.left)
                return box;
        }
    }
    return nullptr;
}

// The box, waited for, with what it holds; or nullptr, said so.
static HWND FindBox(int seconds, const char *caption, BoxContents *contents)
{
    HWND box = WaitForBox(seconds, caption);
    if (box == nullptr) {
        std::printf(REPLY_NO_BOX "\n");
        std::fflush(stdout);
        return nullptr;
    }
    EnumChildWindows(box, ReadControl, reinterpret_cast<LPARAM>(contents));
    return box;
}

// The box the last state command saw, for gone.
static HWND g_stateBox = nullptr;

static std::string ClassOf(HWND window, HWND box)
{
    if (window == nullptr)
        return "none";
    if (window == box)
        return "box";
    char className[64] = "";
    GetClassNameA(window, className, sizeof className);
    return className;
}

static std::string Middle(HWND button)
{
    RECT rect;
    if (button == nullptr || !GetWindowRect(button, &rect))
        return "-1,-1";
    return std::to_string((rect.left + rect.right) / 2) + ',' +
           std::to_string((rect.top + rect.bottom) / 2);
}

static std::string ProgramOf(HWND window)
{
    DWORD id = 0;
    if (window == nullptr || !GetWindowThreadProcessId(window, &id))
        return "none";
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    char path[MAX_PATH] = "";
    DWORD size = sizeof path;
    bool named = process != nullptr && QueryFullProcessImageNameA(process, 0, path, &size);
    if (process != nullptr)
        CloseHandle(process);
    if (!named)
        return "unknown";
    const char *name = std::strrchr(path, '\\');
    return name != nullptr ? name + 1 : path;
}

// What a user meets as the box comes up: whether it is the foreground and
// active window and which control has the keyboard, and where its buttons
// are, for a click through the X server.
static void WriteState(int seconds, const char *caption)
{
    BoxContents contents;
    HWND box = FindBox(seconds, caption, &contents);
    if (box == nullptr)
        return;
    g_stateBox = box;
    HWND foreground = GetForegroundWindow();
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetWindowThreadProcessId(box, nullptr), &info);
    char title[256] = "";
    if (foreground != nullptr)
        GetWindowTextA(foreground, title, sizeof title);
    std::printf(REPLY_STATE " foreground=%s active=%s focus=%d ok=%s cancel=%s fgexe=%s fgtitle=%s\n",
                ClassOf(foreground, box).c_str(), ClassOf(info.hwndActive, box).c_str(),
                info.hwndFocus != nullptr ? GetDlgCtrlID(info.hwndFocus) : 0,
                Middle(contents.okButton).c_str(), Middle(contents.cancelButton).c_str(),
                ProgramOf(foreground).c_str(), title);
    std::fflush(stdout);
}

// Whether box goes within seconds: answered, or stuck.
static void WaitGone(HWND box, int seconds)
{
    for (DWORD start = GetTickCount(); GetTickCount() - start < DWORD(seconds) * 1000;
         Sleep(20)) {
        if (!IsWindow(box)) {
            std::printf(REPLY_ANSWERED "\n");
            std::fflush(stdout);
            return;
        }
    }
    std::printf(REPLY_STUCK "\n");
    std::fflush(stdout);
}

static void Click(HWND button)
{
    PostMessageA(button, BM_CLICK, 0, 0);
}

static void PressEsc(HWND box)
{
    // The key goes to the control that has the focus, as typed keys do; the
    // box's own message loop turns it into Cancel.
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    HWND target = box;
    if (GetGUIThreadInfo(GetWindowThreadProcessId(box, nullptr), &info) && info.hwndFocus)
        target = info.hwndFocus;
    PostMessageA(target, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
    PostMessageA(target, WM_KEYUP, VK_ESCAPE, 0xC0010001);
}

struct ButtonSearch {
    const char *caption;
    const char *label;
    HWND found = nullptr;
    std::string seen; // "Label:id:enabled|disabled,..." of the visible buttons
    std::string windows; // "Caption|Caption..." of the visible top-level windows
};

static BOOL CALLBACK FindButton(HWND control, LPARAM context)
{
    ButtonSearch &search = *reinterpret_cast<ButtonSearch *>(context);
    char className[64] = "";
    char text[256] = "";
    GetClassNameA(control, className, sizeof className);
    // Inno Setup's wizard buttons are Delphi controls built on Button, with
    // a class name of their own.
    if ((lstrcmpiA(className, "Button") != 0 && lstrcmpiA(className, "TNewButton") != 0) ||
        !IsWindowVisible(control))
        return TRUE;
    GetWindowTextA(control, text, sizeof text);
    std::string label;
    for (const char *c = text; *c != '\0'; ++c)
        if (*c != '&')
            label += *c;
    bool enabled = IsWindowEnabled(control) != FALSE;
    if (!search.seen.empty())
        search.seen += ',';
    search.seen += label + ':' + std::to_string(GetDlgCtrlID(control)) +
                   (enabled ? ":enabled" : ":disabled");
    if (enabled && label == search.label) {
        search.found = control;
        return FALSE;
    }
    return TRUE;
}

static BOOL CALLBACK SearchWizard(HWND window, LPARAM context)
{
    ButtonSearch &search = *reinterpret_cast<ButtonSearch *>(context);
    char title[256] = "";
    GetWindowTextA(window, title, sizeof title);
    if (!IsWindowVisible(window))
        return TRUE;
    if (title[0] != '\0')
        search.windows += (search.windows.empty() ? "" : "|") + std::string(title);
    if (std::strncmp(title, search.caption, std::strlen(search.caption)) != 0)
        return TRUE;
    search.seen.clear();
    EnumChildWindows(window, FindButton, context);
    return search.found == nullptr;
}

// Presses a wizard's button once it is there and can be pressed: a page's
// buttons are enabled only when the page is ready for them.
static void PressButton(const char *label, int seconds, const char *caption, bool click)
{
    ButtonSearch search;
    search.caption = caption;
    search.label = label;
    for (DWORD start = GetTickCount(); GetTickCount() - start < DWORD(seconds) * 1000;
         Sleep(50)) {
        search.windows.clear();
        EnumWindows(SearchWizard, reinterpret_cast<LPARAM>(&search));
        if (search.found != nullptr && !click) {
            std::printf(REPLY_AT " %s\n", Middle(search.found).c_str());
            std::fflush(stdout);
            return;
        }
        if (search.found != nullptr) {
            Click(search.found);
            std::printf(REPLY_PRESSED "\n");
            std::fflush(stdout);
            return;
        }
    }
    std::printf(REPLY_NO_BUTTON " %s windows=%s\n", search.seen.c_str(), search.windows.c_str());
    std::fflush(stdout);
}

struct PageTexts {
    const char *caption;
    bool found = false;
    std::string texts;
};

static BOOL CALLBACK ReadPageControl(HWND control, LPARAM context)
{
    PageTexts &page = *reinterpret_cast<PageTexts *>(context);
    char className[64] = "";
    char text[1024] = "";
    GetClassNameA(control, className, sizeof className);
    if (!IsWindowVisible(control) || lstrcmpiA(className, "Button") == 0 ||
        lstrcmpiA(className, "TNewButton") == 0)
        return TRUE;
    GetWindowTextA(control, text, sizeof text);
    // One line out: a label's line breaks become blanks.
    for (char *c = text; *c != '\0'; ++c)
        if (*c == '\r' || *c == '\n')
            *c = ' ';
    if (text[0] != '\0')
        page.texts += (page.texts.empty() ? "" : "|") + std::string(text);
    return TRUE;
}

static BOOL CALLBACK ReadPage(HWND window, LPARAM context)
{
    PageTexts &page = *reinterpret_cast<PageTexts *>(context);
    char title[256] = "";
    GetWindowTextA(window, title, sizeof title);
    if (!IsWindowVisible(window) ||
        std::strncmp(title, page.caption, std::strlen(page.caption)) != 0)
        return TRUE;
    page.found = true;
    EnumChildWindows(window, ReadPageControl, context);
    return FALSE;
}

// What a wizard's page says, as it is now.
static void WritePageTexts(const char *caption)
{
    PageTexts page;
    page.caption = caption;
    EnumWindows(ReadPage, reinterpret_cast<LPARAM>(&page));
    if (page.found)
        std::printf(REPLY_TEXTS " %s\n", page.texts.c_str());
    else
        std::printf(REPLY_NO_WINDOW "\n");
    std::fflush(stdout);
}

// Waits for the box, writes what it shows, answers it if told how.
static void AnswerBox(const char *how, int seconds, const char *caption)
{
    BoxContents contents;
    HWND box = FindBox(seconds, caption, &contents);
    if (box == nullptr)
        return;
    char className[64] = "";
    GetClassNameA(box, className, sizeof className);
    RECT rect = {};
    GetWindowRect(box, &rect);
    std::printf(REPLY_BOX " class=%s owner=%d topmost=%d rect=%ld,%ld,%ld,%ld icon=%s wow64=%d buttons=%s text=%s\n",
                className, GetWindow(box, GW_OWNER) != nullptr ? 1 : 0,
                (GetWindowLongA(box, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0 ? 1 : 0, rect.left,
                rect.top, rect.right, rect.bottom, contents.icon.c_str(), BoxUnderWow64(box),
                contents.buttons.c_str(), contents.text.c_str());
    std::fflush(stdout);
    if (how == nullptr)
        return;

    if (std::strcmp(how, "ok") == 0 && contents.okButton)
        Click(contents.okButton);
    else if (std::strcmp(how, "cancel") == 0 && contents.cancelButton)
        Click(contents.cancelButton);
    else if (std::strcmp(how, "close") == 0)
        PostMessageA(box, WM_SYSCOMMAND, SC_CLOSE, 0);
    else if (std::strcmp(how, "wmclose") == 0)
        PostMessageA(box, WM_CLOSE, 0, 0);
    else if (std::strcmp(how, "esc") == 0)
        PressEsc(box);
    WaitGone(box, seconds);
}

int main()
{
    std::printf(LINE_READY " bits=%d wow64=%d screen=%dx%d acp=%u\n", static_cast<int>(sizeof(void *) * 8),
                RunsUnderWow64(GetCurrentProcess()), GetSystemMetrics(SM_CXSCREEN),
                GetSystemMetrics(SM_CYSCREEN), GetACP());
    std::fflush(stdout);
    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        char how[16];
        char label[64];
        int seconds = 0;
        int used = 0;
        line[std::strcspn(line, "\r\n")] = '\0';
        // The caption after the numbers, if any; the gate's by default.
        const char *caption = kCaption;
        if (std::sscanf(line, CMD_ANSWER " %15s %d %n", how, &seconds, &used) == 2) {
            AnswerBox(how, seconds, used > 0 && line[used] != '\0' ? line + used : caption);
        } else if (std::sscanf(line, CMD_LOOK " %d %n", &seconds, &used) == 1) {
            AnswerBox(nullptr, seconds, used > 0 && line[used] != '\0' ? line + used : caption);
        } else if (std::sscanf(line, CMD_STATE " %d %n", &seconds, &used) == 1) {
            WriteState(seconds, used > 0 && line[used] != '\0' ? line + used : caption);
        } else if (std::sscanf(line, CMD_GONE " %d", &seconds) == 1) {
            WaitGone(g_stateBox, seconds);
        } else if (std::strncmp(line, CMD_TEXTS " ", sizeof CMD_TEXTS) == 0) {
            WritePageTexts(line + sizeof CMD_TEXTS);
        } else if (std::sscanf(line, CMD_PRESS " %63s %d %n", label, &seconds, &used) == 2 &&
                   used > 0) {
            PressButton(label, seconds, line + used, true);
        } else if (std::sscanf(line, CMD_POINT " %63s %d %n", label, &seconds, &used) == 2 &&
                   used > 0) {
            PressButton(label, seconds, line + used, false);
        } else if (std::strcmp(line, CMD_QUIT) == 0) {
            break;
        } else {
            std::printf(REPLY_UNKNOWN " %s\n", line);
            std::fflush(stdout);
        }
    }
    return 0;
}
