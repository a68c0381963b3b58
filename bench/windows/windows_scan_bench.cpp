// Benchmark under Wine or Windows, never shipped: IsDevStudioOpen against a
// floor made of the platform's own calls (EnumWindows, GetWindowTextLengthA,
// GetWindowTextA into a stack buffer, strstr), over the top-level windows
// opened by title_windows.exe, the two alternating in one run. Prints the
// medians, the ratio and the most title buffers alive at once.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "devstudio_scan.h"
#include "scan_floor.h"

// The scan's malloc and free pass through here (linked with --wrap). Blocks
// are counted only during the one counting scan; in the timed scans the cost
// is one test of a flag per call, against a title read that crosses to the
// window server.
extern "C" void *__real_malloc(size_t size);
extern "C" void __real_free(void *p);

namespace {

bool counting = false;
int alive = 0, mostAlive = 0, obtained = 0, released = 0;

BOOL CALLBACK CountProc(HWND, LPARAM context)
{
    ++*reinterpret_cast<int *>(context);
    return TRUE;
}

double Seconds(LARGE_INTEGER from, LARGE_INTEGER to, LARGE_INTEGER frequency)
{
    return static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(frequency.QuadPart);
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

extern "C" void *__wrap_malloc(size_t size)
{
    void *p = __real_malloc(size);
    if (counting && p != nullptr) {
        ++obtained;
        if (++alive > mostAlive)
            mostAlive = alive;
    }
    return p;
}

extern "C" void __wrap_free(void *p)
{
    if (counting && p != nullptr) {
        ++released;
        --alive;
    }
    __real_free(p);
}

int main(int argc, char **argv)
{
    int windows = argc > 1 ? std::atoi(argv[1]) : 1000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 101;

    // The windows come from another process of ours, as Developer Studio's
    // would, so every title read is a real cross-process one.
    const char readyName[] = "GateBenchTitleWindowsReady";
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, readyName);
    char command[256];
    std::snprintf(command, sizeof command, "title_windows.exe %d %s", windows, readyName);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        std::fprintf(stderr, "cannot start title_windows.exe (%lu)\n", GetLastError());
        return 1;
    }
    HANDLE waits[2] = {ready, pi.hProcess};
    if (WaitForMultipleObjects(2, waits, FALSE, 120000) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "title_windows.exe did not get its windows open\n");
        TerminateProcess(pi.hProcess, 1);
        return 1;
    }

    int topLevel = 0;
    EnumWindows(CountProc, reinterpret_cast<LPARAM>(&topLevel));

    counting = true;
    bool open = IsDevStudioOpen();
    counting = false;

    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    std::vector<double> gate, floor;
    bool disagree = open;
    for (int i = 0; i < rounds; ++i) {
        LARGE_INTEGER t0, t1, t2;
        // Alternating, and each first in turn, so that neither gets the
        // warmer caches or the quieter moments.
        bool gateFirst = i % 2 == 0;
        QueryPerformanceCounter(&t0);
        bool a = gateFirst ? IsDevStudioOpen() : scan_floor::FloorScan();
        QueryPerformanceCounter(&t1);
        bool b = gateFirst ? scan_floor::FloorScan() : IsDevStudioOpen();
        QueryPerformanceCounter(&t2);
        disagree = disagree || a || b;
        (gateFirst ? gate : floor).push_back(Seconds(t0, t1, frequency));
        (gateFirst ? floor : gate).push_back(Seconds(t1, t2, frequency));
    }

    PostThreadMessageA(pi.dwThreadId, WM_QUIT, 0, 0);
    if (WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0)
        TerminateProcess(pi.hProcess, 1);

    double g = Median(gate), f = Median(floor);
    std::printf("top-level windows: %d\n", topLevel);
    std::printf("rounds: %d of each, alternating\n", rounds);
    std::printf("IsDevStudioOpen median: %.1f us per scan, %.2f us per window\n", g * 1e6,
                g * 1e6 / topLevel);
    std::printf("floor median: %.1f us per scan, %.2f us per window\n", f * 1e6, f * 1e6 / topLevel);
    std::printf("ratio: %.3f\n", g / f);
    std::printf("title buffers: %d obtained, %d released, at most %d alive at once\n", obtained,
                released, mostAlive);
    if (disagree) {
        std::printf("a scan found the phrase among titles that do not hold it\n");
        return 1;
    }
    return released == obtained && mostAlive <= 1 ? 0 : 1;
}
