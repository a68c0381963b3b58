// Watches the heap blocks the gate takes with malloc while its window
// callback runs. The stand-in library links with --wrap=malloc,--wrap=free,
// so the gate's own code stays exactly what ships.
#pragma once

#include <cstddef>

#include "desktop.h"

namespace heap_watch {
void Start();    // blocks obtained from now on are watched
void Stop();     // until now
void Clear();
void RefuseOver(std::size_t bytes); // larger blocks fail while watching
std::size_t BlockSize(const void *p); // size of the live watched block holding p, 0 if none
desktop::HeapRecord &Record();
} // namespace heap_watch
