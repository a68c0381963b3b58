// The window scan against the stand-in desktop: which titles count as
// Developer Studio, where the enumeration stops, and that each title buffer
// is sized, read and released as it must be.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop.h"
#include "devstudio_scan.h"
#include "wine/box_texts.h"

using desktop::Window;

namespace {

// One row of the table: the desktop to set up and what a single scan of it must give. The count in
// handed includes the matching window, so a match in the third of four windows gives 3.
struct ScanCase {
    const char *name;
    std::vector<Window> windows; // in enumeration order
    bool open;                   // the scan's answer
    int handed;                  // windows handed before the enumeration ended
};

// Must stay above the table, whose rows are built from it during start-up in order of definition.
// As a std::string it can also be joined to literals with +.
const std::string kStudio = kPhrase; // to build titles with

// A window's second value is the length it reports; left out or nullopt, it is the title's own
// size. Lengths 25 and 26 lie on either side of the phrase's 26 characters: at 25 the final "o" is
// cut off and nothing matches. Titles holding a NUL are built with an explicit byte count, since a
// plain literal would end at the NUL.
const ScanCase kTitleCases[] = {
    // name                 windows                                                    open  handed
    {"whole title", {{kStudio}}, true, 1},
    {"amid other text", {{"proj - " + kStudio + " - [main.cpp]"}}, true, 1},
    {"at the very start", {{kStudio + " - [Text1]"}}, true, 1},
    {"at the very end", {{"Workspace 'proj' - " + kStudio}}, true, 1},
    {"a folder named so", {{"C:\\Program Files\\" + kStudio}}, true, 1},
    {"bytes above 0x7F around it", {{"\xe9\xfc " + kStudio + " \xff"}}, true, 1},
    {"lower case", {{"microsoft developer studio"}}, false, 1},
    {"upper case", {{"MICROSOFT DEVELOPER STUDIO"}}, false, 1},
    {"one letter off in case", {{"Microsoft Developer studio"}}, false, 1},
    {"two blanks", {{"Microsoft  Developer Studio"}}, false, 1},
    {"tab for a blank", {{"Microsoft\tDeveloper Studio"}}, false, 1},
    {"first two words", {{"Microsoft Developer"}}, false, 1},
    {"last byte missing", {{"Microsoft Developer Studi"}}, false, 1},
    {"NUL inside the phrase", {{std::string("Microsoft Developer\0 Studio", 27)}}, false, 1},
    {"phrase after a NUL", {{std::string("x\0", 2) + kStudio}}, false, 1},
    {"untitled windows passed over", {{""}, {""}, {kStudio}, {""}}, true, 3},
    {"no windows", {}, false, 0},
    {"none match", {{"Untitled - Notepad"}, {"Program Manager"}, {"Studio"}}, false, 3},
    {"stops at the first of several", {{"a"}, {kStudio}, {"b"}, {kStudio}, {"c"}}, true, 2},
    {"title longer than its reported length", {{kStudio, 25}}, false, 1},
    {"reported length cut mid-title", {{kStudio + " - x", 25}, {kStudio, 26}}, true, 2},
    {"reported length larger than the title", {{kStudio, 4000}}, true, 1},
    {"unreadable title passed over", {{kStudio, std::nullopt, true}, {"x"}}, false, 2},
    {"unreadable, then readable", {{kStudio, std::nullopt, true}, {kStudio}}, true, 2},
};

class ScanTest : public testing::Test {
protected:
    void SetUp() override { desktop::Reset(); }
};

TEST_F(ScanTest, TitleCases)
{
    for (const ScanCase &c : kTitleCases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so each row clears the desktop itself; otherwise
        // windows and events of earlier rows would add up.
        desktop::Reset();
        for (const Window &w : c.windows)
            desktop::Open(w);

        bool open = IsDevStudioOpen();

        EXPECT_EQ(open, c.open);
        // An assertion that ends the test, because the next lines index the first event.
        ASSERT_EQ(desktop::Events().size(), 1u) << desktop::Describe();
        EXPECT_EQ(desktop::Events()[0].handed, c.handed) << desktop::Describe();
        // Tells a stop at a match from running out of windows: with one matching window, handed is
        // 1 either way.
        EXPECT_EQ(desktop::Events()[0].stopped, c.open);

        const desktop::HeapRecord &heap = desktop::Heap();
        EXPECT_EQ(heap.released, heap.obtained) << "title buffers not released";
        // At most one rather than exactly one, since rows without a titled window need no buffer.
        EXPECT_LE(heap.mostAlive, 1) << "more than one title buffer alive";
        EXPECT_EQ(heap.overwritten, 0) << "written past a title buffer";
    }
}

// Each titled window gets one block of length + 2 and a read allowed
// length + 1 bytes into that block; an untitled one gets neither.
TEST_F(ScanTest, BufferFitsTheReportedLength)
{
    // The title has 10 characters, so these lengths fall both below and above its real size.
    const int lengths[] = {1, 7, 26, 300};
    // Opened first, so a read or block wrongly made for it would shift the indexes below and break
    // the counts of 4.
    desktop::Open({""});
    for (int length : lengths)
        desktop::Open({"some title", length});

    // No title may match here: a match would end the enumeration before every length was tried.
    EXPECT_FALSE(IsDevStudioOpen());

    const auto &reads = desktop::Reads();
    const auto &heap = desktop::Heap();
    ASSERT_EQ(reads.size(), 4u);
    ASSERT_EQ(heap.sizes.size(), 4u);
    for (std::size_t i = 0; i < reads.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "reported length " << lengths[i]);
        // For a reported length of 7, the read may take 8 bytes and the block has 9.
        EXPECT_EQ(reads[i].maxCount, lengths[i] + 1);
        EXPECT_EQ(heap.sizes[i], static_cast<std::size_t>(lengths[i]) + 2);
        EXPECT_EQ(reads[i].blockSize, heap.sizes[i]) << "read not into the title buffer";
    }
    EXPECT_EQ(heap.released, 4);
    EXPECT_EQ(heap.overwritten, 0);
}

// Nothing is kept from one scan to the next.
TEST_F(ScanTest, EachCallScansAfresh)
{
    desktop::Open({"Output"});
    HWND studio = desktop::Open({"proj - " + kStudio});
    desktop::Open({"Find in Files"});

    EXPECT_TRUE(IsDevStudioOpen());
    desktop::Close(studio);
    EXPECT_FALSE(IsDevStudioOpen());
    desktop::Open({kStudio});
    EXPECT_TRUE(IsDevStudioOpen());

    // Without a reset between the calls, each scan adds one event.
    ASSERT_EQ(desktop::Events().size(), 3u);
    // The first scan stops at the second window; the next passes both that remain; the last finds
    // the new window third.
    EXPECT_EQ(desktop::Events()[0].handed, 2) << desktop::Describe();
    EXPECT_EQ(desktop::Events()[1].handed, 2) << desktop::Describe();
    EXPECT_EQ(desktop::Events()[2].handed, 3) << desktop::Describe();
}

} // namespace
