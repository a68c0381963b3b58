// The heap watch left out: for benchmarks, where the gate's buffers must come
// straight from the C library as in the shipped program. Nothing is counted;
// the record stays empty.
#include "heap_watch.h"

namespace heap_watch {

void Start() {}
void Stop() {}
void Clear() {}
void RefuseOver(std::size_t) {}
std::size_t BlockSize(const void *) { return 0; }

desktop::HeapRecord &Record()
{
    static desktop::HeapRecord empty;
    return empty;
}

} // namespace heap_watch
