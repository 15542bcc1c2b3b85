#include "commons/syslib/heap_pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace orlax {

int advise_heap_large_pages(size_t reserve)
{
    // Under a bound on address space or data, a reserve would take room the
    // command may need (and each later growth would ask for a whole reserve
    // again): the heap is left as it was.
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (getrlimit(resource, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY)
            return -1;
    }
    // Setting the pad stops the allocator from raising its threshold for
    // separate mappings as large blocks come and go: it is set to the
    // highest value it would reach, so large buffers still come from the
    // heap instead of being mapped and faulted in anew each time.
    if (mallopt(M_TOP_PAD, static_cast<int>(reserve)) != 1 ||
        mallopt(M_MMAP_THRESHOLD, static_cast<int>(4 * 1024 * 1024 * sizeof(long))) != 1)
        return -1;
    // The heap grows when its free top no longer holds a request: requests
    // below the threshold of separate mappings are made until it has grown,
    // then given back (the grown part stays, as the top pad asks).
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t before = reinterpret_cast<uintptr_t>(sbrk(0));
    void* taken[64];
    int count = 0;
    while (count < 64 && reinterpret_cast<uintptr_t>(sbrk(0)) == before) {
        taken[count] = malloc(64 * 1024);
        if (!taken[count])
            break;
        ++count;
    }
    while (count > 0)
        free(taken[--count]);
    const uintptr_t after = reinterpret_cast<uintptr_t>(sbrk(0));
    const uintptr_t begin = (before + page - 1) & ~(page - 1);
    if (after <= begin)
        return -1;
    return madvise(reinterpret_cast<void*>(begin), after - begin, MADV_HUGEPAGE) == 0 ? 0 : -1;
}

} // namespace orlax
