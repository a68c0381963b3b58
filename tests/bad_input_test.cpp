// Titles and their lengths come from other programs. Whatever they report,
// the scan stays inside its buffer, passes the window over when it cannot
// read it, and goes on to the next window.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>

#include "desktop.h"
#include "devstudio_scan.h"
#include "wine/box_texts.h"

// Under AddressSanitizer a failed allocation must return null, as the
// platform's does, instead of ending the test.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

const std::string kStudio = kPhrase; // to build titles with

struct LengthCase {
    const char *name;
    int reported; // what GetWindowTextLengthA says of the first window
};

const LengthCase kUnreadableLengths[] = {
    // name         reported
    {"zero", 0},
    {"minus one", -1},
    {"INT_MIN", INT_MIN},
    {"INT_MAX", INT_MAX}, // no count length + 1 fits an int
};

// The first window holds the phrase but reports a length that cannot be
// read by; it is passed over without a buffer, and the second one is read.
TEST(BadInput, UnreadableLengthPassedOver)
{
    for (const LengthCase &c : kUnreadableLengths) {
        SCOPED_TRACE(c.name);
        desktop::Reset();
        desktop::Open({kStudio, c.reported});
        desktop::Open({kStudio + " - next"});

        EXPECT_TRUE(IsDevStudioOpen());
        ASSERT_EQ(desktop::Events().size(), 1u);
        EXPECT_EQ(desktop::Events()[0].handed, 2) << desktop::Describe();
        ASSERT_EQ(desktop::Reads().size(), 1u) << "the bad window was read";
        EXPECT_EQ(desktop::Heap().obtained, 1);
        EXPECT_EQ(desktop::Heap().released, 1);
    }
}

struct CopyCase {
    const char *name;
    int returned; // what GetWindowTextA says it copied of the 26-byte phrase
    bool open;
};

const CopyCase kCopyCounts[] = {
    // name                          returned   open
    {"zero", 0, false},
    {"negative", -1, false},
    {"INT_MIN", INT_MIN, false},
    {"fewer than copied", 5, false},
    {"the count, terminator counted", 27, true},
    {"one past the block", 28, true},
    {"inside the guard", 30, true},
    {"far past the block", 100000, true},
    {"INT_MAX", INT_MAX, true},
};

// Counts beyond what the read was allowed are cut to it: the terminator is
// written inside the block, and the bytes really copied are searched.
TEST(BadInput, CopyCountNotTrusted)
{
    for (const CopyCase &c : kCopyCounts) {
        SCOPED_TRACE(c.name);
        desktop::Reset();
        desktop::Open({kStudio, std::nullopt, false, c.returned});
        desktop::Open({"next"});

        EXPECT_EQ(IsDevStudioOpen(), c.open);
        EXPECT_EQ(desktop::Events()[0].handed, c.open ? 1 : 2) << desktop::Describe();
        EXPECT_EQ(desktop::Heap().overwritten, 0) << "written past the title buffer";
        EXPECT_EQ(desktop::Heap().released, desktop::Heap().obtained);
    }
}

// Limits this process's address space to what it uses now plus a little,
// so that a large block really cannot be had.
void LimitAddressSpace()
{
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                   (256ul << 20);
    rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0)
        std::perror("setrlimit");
}

void ScanWithoutMemory(int reported)
{
    desktop::Reset();
    desktop::Open({kStudio, reported});
    desktop::Open({kStudio + " - next"});
    LimitAddressSpace();
    bool open = IsDevStudioOpen();
    std::fprintf(stderr, "open %d; %sobtained %d, released %d", open, desktop::Describe().c_str(),
                 desktop::Heap().obtained, desktop::Heap().released);
    std::exit(0);
}

const LengthCase kTooLargeToHold[] = {
    // name          reported
    {"1 GiB", 1 << 30},
    {"INT_MAX - 1", INT_MAX - 1},
};

// In a child under an address-space limit the first window's buffer cannot
// be had: that window is passed over, nothing ends, the second one matches.
TEST(BadInput, FailedAllocationPassedOver)
{
    for (const LengthCase &c : kTooLargeToHold) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(ScanWithoutMemory(c.reported), testing::ExitedWithCode(0),
                    "^open 1; scan: 2 window\\(s\\) handed, stopped\nobtained 1, released 1$");
    }
}

} // namespace
