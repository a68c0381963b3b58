// libFuzzer target for the window scan: the input becomes a stand-in desktop
// of any windows, titles and title-call results, and IsDevStudioOpen must
// answer from exactly the titles it could read, stop right after the first
// match and release every buffer.
//
// Input, one record per window until the input ends (missing bytes read 0):
//   flags   bits 0-2 how the reported length is made, bits 3-5 how the
//           read's result is made, bit 6 the read fails
//   k       parameter of the length
//   c       parameter of the read's result
//   size    title bytes that follow (any byte, NUL and above 0x7F included)
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop.h"
#include "devstudio_scan.h"
#include "../wine/box_texts.h"

namespace {

// A block of a gigabyte or more could not be had by the shipped 32-bit
// program either. The stand-in refuses blocks over kRefusedOver at once, so
// the fuzzer maps no gigabytes and the scan meets the null it must cope
// with. Every length the decoder makes is either at most kLargestReal or at
// least kSmallestHuge, so the oracle knows which allocations fail.
constexpr long long kLargestReal = 255 + 256 * 255 + 255;
constexpr long long kSmallestHuge = 1LL << 30;
constexpr std::size_t kRefusedOver = 256u << 20;
static_assert(kLargestReal + 2 <= static_cast<long long>(kRefusedOver), "real blocks are had");
static_assert(kSmallestHuge + 2 > static_cast<long long>(kRefusedOver), "huge ones are refused");
const std::string kStudio = kPhrase; // to build titles with

class Input {
public:
    Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool Empty() const { return pos_ >= size_; }
    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::string Bytes(std::size_t n)
    {
        std::size_t take = n < size_ - pos_ ? n : size_ - pos_;
        std::string out(reinterpret_cast<const char *>(data_ + pos_), take);
        pos_ += take;
        return out;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

int Clamp(long long v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v); }

desktop::Window Decode(Input &in)
{
    std::uint8_t flags = in.Byte();
    int k = in.Byte();
    int c = in.Byte();
    desktop::Window w;
    w.title = in.Bytes(in.Byte());
    int s = static_cast<int>(w.title.size());

    switch (flags & 7) {
    case 0: break; // the platform's own: the title's size
    case 1: w.reportedLength = s - k; break; // shorter, down to 0 and below
    case 2: w.reportedLength = s + k; break;
    case 3: w.reportedLength = s + 256 * k; break;
    case 4: w.reportedLength = INT_MIN + k; break;
    case 5: w.reportedLength = INT_MAX - k; break;
    case 6: w.reportedLength = static_cast<int>(kSmallestHuge + (static_cast<long long>(k) << 22)); break;
    case 7: w.reportedLength = 0; break;
    }
    int length = w.reportedLength.value_or(s);

    switch ((flags >> 3) & 7) {
    case 0: break; // what was copied
    case 1: w.copyResult = 0; break;
    case 2: w.copyResult = -1 - c; break;
    case 3: w.copyResult = c; break;
    case 4: w.copyResult = Clamp(static_cast<long long>(length) + c); break;
    case 5: w.copyResult = INT_MAX - c; break;
    case 6: w.copyResult = INT_MIN + c; break;
    case 7: w.copyResult = s - c; break;
    }
    w.readFails = (flags & 0x40) != 0;
    return w;
}

// What the scan must make of one window.
struct Expected {
    bool read;           // a buffer was had and the title read into it
    std::string title;   // the readable title: up to the first NUL
};

Expected Judge(const desktop::Window &w)
{
    int s = static_cast<int>(w.title.size());
    long long length = w.reportedLength.value_or(s);
    if (length <= 0 || length == INT_MAX || length >= kSmallestHuge)
        return {false, {}}; // unreadable length, or no block that large
    if (length > kLargestReal)
        std::abort(); // the decoder made a length the oracle cannot judge
    long long copied = s < length ? s : length; // the stand-in copies this much
    long long returned = w.readFails ? 0 : w.copyResult.value_or(static_cast<int>(copied));
    if (returned <= 0)
        return {true, {}};
    // The scan cuts the result to the length; the stand-in's terminator
    // stands right after the bytes really copied.
    long long end = returned < length ? returned : length;
    if (copied < end)
        end = copied;
    std::string title = w.title.substr(0, static_cast<std::size_t>(end));
    return {true, title.substr(0, title.find('\0'))};
}

[[noreturn]] void Fail(const std::vector<desktop::Window> &windows, const char *what, long long got,
                       long long want)
{
    std::fprintf(stderr, "scan oracle: %s: got %lld, want %lld\n", what, got, want);
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const desktop::Window &w = windows[i];
        std::fprintf(stderr, "window %zu: %zu title bytes, length %s%d, result %s%d%s\n", i,
                     w.title.size(), w.reportedLength ? "" : "natural ",
                     w.reportedLength.value_or(static_cast<int>(w.title.size())),
                     w.copyResult ? "" : "natural ", w.copyResult.value_or(0),
                     w.readFails ? ", read fails" : "");
    }
    std::fprintf(stderr, "%s", desktop::Describe().c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input in(data, size);
    std::vector<desktop::Window> windows;
    while (!in.Empty())
        windows.push_back(Decode(in));

    desktop::Reset();
    desktop::RefuseBlocksOver(kRefusedOver);
    std::vector<HWND> handles;
    for (const desktop::Window &w : windows)
        handles.push_back(desktop::Open(w));

    bool open = IsDevStudioOpen();

    // Walk the windows as the scan must have: every read window in order,
    // up to and including the first whose readable title holds the phrase.
    std::size_t handed = 0;
    bool match = false;
    std::vector<std::size_t> readWindows;
    while (handed < windows.size() && !match) {
        Expected e = Judge(windows[handed]);
        if (e.read)
            readWindows.push_back(handed);
        match = e.title.find(kStudio) != std::string::npos;
        ++handed;
    }

    const auto &events = desktop::Events();
    if (events.size() != 1)
        Fail(windows, "scans", static_cast<long long>(events.size()), 1);
    if (open != match)
        Fail(windows, "answer", open, match);
    if (events[0].handed != static_cast<int>(handed))
        Fail(windows, "windows handed", events[0].handed, static_cast<long long>(handed));
    if (events[0].stopped != match)
        Fail(windows, "stopped", events[0].stopped, match);

    const auto &reads = desktop::Reads();
    if (reads.size() != readWindows.size())
        Fail(windows, "title reads", static_cast<long long>(reads.size()),
             static_cast<long long>(readWindows.size()));
    for (std::size_t i = 0; i < reads.size(); ++i) {
        std::size_t at = readWindows[i];
        long long length = windows[at].reportedLength.value_or(static_cast<int>(windows[at].title.size()));
        if (reads[i].window != handles[at])
            Fail(windows, "read of window", static_cast<long long>(i), static_cast<long long>(at));
        if (reads[i].maxCount != length + 1)
            Fail(windows, "read's max count", reads[i].maxCount, length + 1);
        if (static_cast<long long>(reads[i].blockSize) != length + 2)
            Fail(windows, "title buffer size", static_cast<long long>(reads[i].blockSize), length + 2);
    }

    const desktop::HeapRecord &heap = desktop::Heap();
    if (heap.obtained != static_cast<int>(reads.size()))
        Fail(windows, "buffers obtained", heap.obtained, static_cast<long long>(reads.size()));
    if (heap.released != heap.obtained)
        Fail(windows, "buffers released", heap.released, heap.obtained);
    if (heap.mostAlive > 1)
        Fail(windows, "buffers alive at once", heap.mostAlive, 1);
    if (heap.overwritten != 0)
        Fail(windows, "buffers written past their end", heap.overwritten, 0);
    return 0;
}
