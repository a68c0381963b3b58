// Scans the titles of the top-level windows for Developer Studio's name.
#include "devstudio_scan.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform.h"

static const char DevStudioTitle[] = "Microsoft Developer Studio";

// Called once per top-level window; context is the address of the found flag.
static BOOL CALLBACK DevStudioEnumProc(HWND window, LPARAM context)
{
    // The length is another program's word. Nothing positive means no
    // readable title, and the count handed to the read (length + 1) must
    // itself still be an int.
    int length = GetWindowTextLengthA(window);
    if (length <= 0 || length == INT_MAX)
        return TRUE;

    // length bytes of text, the terminator the read writes, and one spare
    // byte so that our own terminator stays inside the block even for a
    // read that counts its terminator. Sized in size_t: no int overflow.
    char *title = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 2));
    if (title == nullptr)
        return TRUE; // no memory for this title: pass it over, go on

    int copied = GetWindowTextA(window, title, length + 1);
    if (copied <= 0) {
        std::free(title);
        return TRUE;
    }
    // The count the read returns is not trusted past what it was allowed.
    if (copied > length)
        copied = length;
    title[copied] = '\0';

    bool found = std::strstr(title, DevStudioTitle) != nullptr;
    std::free(title);
    if (!found)
        return TRUE;

    *reinterpret_cast<bool *>(context) = true;
    return FALSE; // the first match answers the question
}

bool IsDevStudioOpen()
{
    bool found = false;
    // EnumWindows' own result is not looked at: a failed enumeration leaves
    // whatever the callbacks before it found.
    EnumWindows(DevStudioEnumProc, reinterpret_cast<LPARAM>(&found));
    return found;
}
