// Test helper, never shipped: runs a command line and writes its full exit
// code (GetExitCodeProcess) into a file, since Wine hands its Unix parent
// only the code's low 8 bits (msiexec's 1602 arrives as 66).
//   exit_status.exe STATUS_FILE COMMAND [ARGUMENTS...]
// The command line after STATUS_FILE is passed on as it was written. The
// helper's own exit status is the command's, as Wine passes it on.
#include <windows.h>

#include <cstdio>
#include <cwchar>

// The command line past its first count arguments, as they were written:
// arguments are separated by blanks, and a blank between quotes is part of
// its argument.
static wchar_t *PastArguments(wchar_t *line, int count)
{
    for (int i = 0; i < count; ++i) {
        while (*line == L' ' || *line == L'\t')
            ++line;
        bool quoted = false;
        for (; *line != L'\0' && (quoted || (*line != L' ' && *line != L'\t')); ++line)
            if (*line == L'"')
                quoted = !quoted;
    }
    while (*line == L' ' || *line == L'\t')
        ++line;
    return line;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: exit_status STATUS_FILE COMMAND [ARGUMENTS...]\n");
        return 2;
    }
    wchar_t *command = PastArguments(GetCommandLineW(), 2);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        std::fprintf(stderr, "exit_status: cannot run %ls: error %lu\n", command, GetLastError());
        return 2;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    FILE *out = _wfopen(argv[1], L"w");
    if (out == nullptr) {
        std::fprintf(stderr, "exit_status: cannot write %ls\n", argv[1]);
        return 2;
    }
    std::fprintf(out, "%lu\n", code);
    std::fclose(out);
    return static_cast<int>(code);
}
