// The heap in large pages.  Where touching a page for the first time is
// dear (a virtual machine that keeps its own copy of each page table costs
// tens of microseconds a page), a command that builds tens of MiB of
// results (a listing of thousands of dumps) spends more time faulting its
// heap in than working.  Transparent huge pages take 512 of those faults at
// once.
#pragma once

#include <cstddef>

namespace orlax {

// Makes the heap grow by at least `reserve` bytes at a time from now on
// (blocks up to 32 MiB come from it), grows it once, and advises what it
// grew for transparent huge pages; the system still decides whether it has
// such pages to give (none when they are switched off).  Only reserves
// address space: nothing more is resident until it is used.  Nothing is
// done under a bound on address space or data (a reserve would eat it).
// 0, or -1 when nothing was done or the allocator or the kernel refused
// (the heap then stays as it was).
// Call it once, first thing in main.
int advise_heap_large_pages(size_t reserve);

} // namespace orlax
