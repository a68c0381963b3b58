// Counts, sizes and guards the heap blocks obtained while the gate's window
// callback runs: every block must be released, and nothing may be written
// past its end.
#include "heap_watch.h"

#include <cstdint>
#include <cstring>

extern "C" void *__real_malloc(std::size_t size);
extern "C" void __real_free(void *p);

namespace {

constexpr std::size_t kGuard = 16;
constexpr unsigned char kGuardByte = 0xA5;
// Fresh blocks are filled so that a title read without its terminator shows.
constexpr unsigned char kFreshByte = 0xCD;
constexpr std::size_t kFreshFill = 4096;

struct Block {
    unsigned char *start;
    std::size_t size;
};

// A fixed table: the watcher must not allocate from inside the allocator.
Block live[64];
int liveCount = 0;
bool watching = false;
std::size_t largest = SIZE_MAX; // larger blocks are refused while watching
desktop::HeapRecord record;

int Find(const void *p)
{
    for (int i = 0; i < liveCount; ++i)
        if (live[i].start == p)
            return i;
    return -1;
}

} // namespace

extern "C" void *__wrap_malloc(std::size_t size)
{
    if (watching && size > largest)
        return nullptr;
    if (!watching || liveCount == 64 || size > SIZE_MAX - kGuard)
        return __real_malloc(size);
    auto *p = static_cast<unsigned char *>(__real_malloc(size + kGuard));
    if (p == nullptr)
        return nullptr;
    std::memset(p, kFreshByte, size < kFreshFill ? size : kFreshFill);
    std::memset(p + size, kGuardByte, kGuard);
    live[liveCount++] = {p, size};
    ++record.obtained;
    watching = false; // the record's own growth is not the gate's
    record.sizes.push_back(size);
    watching = true;
    if (liveCount > record.mostAlive)
        record.mostAlive = liveCount;
    return p;
}

extern "C" void __wrap_free(void *p)
{
    int i = Find(p);
    if (i >= 0) {
        const Block &b = live[i];
        for (std::size_t k = 0; k < kGuard; ++k)
            if (b.start[b.size + k] != kGuardByte) {
                ++record.overwritten;
                break;
            }
        live[i] = live[--liveCount];
        ++record.released;
    }
    __real_free(p);
}

namespace heap_watch {

void Start() { watching = true; }
void Stop() { watching = false; }

void RefuseOver(std::size_t bytes) { largest = bytes; }

void Clear()
{
    // Blocks still alive stay in the table so that a late free is still
    // checked; the counts start again.
    record = desktop::HeapRecord{};
}

std::size_t BlockSize(const void *p)
{
    auto *c = static_cast<const unsigned char *>(p);
    for (int i = 0; i < liveCount; ++i)
        if (c >= live[i].start && c < live[i].start + live[i].size)
            return live[i].size;
    return 0;
}

desktop::HeapRecord &Record() { return record; }

} // namespace heap_watch
