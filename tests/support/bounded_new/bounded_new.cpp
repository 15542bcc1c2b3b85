// Preloaded into the program a test runs under a sanitizer (LD_PRELOAD),
// where an address-space limit cannot bound it: the sanitizers reserve
// terabytes of address space for their shadow, and their own operator new
// ends the process with a report when memory runs out instead of raising
// std::bad_alloc.  This one takes its memory from the sanitizer's malloc,
// so every check on the heap still runs, and raises std::bad_alloc as the
// standard library's does, once the program's live C++ heap would grow past
// XRB_HEAP_BOUND_MIB (unset or 0: no bound) or malloc fails.  So memory
// running out reaches the program's own handling, as it does in a build
// without a sanitizer.
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> g_live{0};

size_t Bound()
{
    static const size_t bound = [] {
        const char* mib = std::getenv("XRB_HEAP_BOUND_MIB");
        return mib ? static_cast<size_t>(std::strtoull(mib, nullptr, 10)) << 20 : 0;
    }();
    return bound;
}

// Memory for n bytes at the given alignment (0: malloc's own), or null.
void* Take(size_t n, size_t alignment)
{
    if (n == 0)
        n = 1;
    void* p = nullptr;
    if (alignment == 0)
        p = std::malloc(n);
    else if (posix_memalign(&p, alignment, n) != 0)
        p = nullptr;
    if (!p)
        return nullptr;
    const size_t size = malloc_usable_size(p);
    const size_t bound = Bound();
    if (bound && g_live.fetch_add(size) + size > bound) {
        g_live.fetch_sub(size);
        std::free(p);
        return nullptr;
    }
    return p;
}

void Give(void* p)
{
    if (!p)
        return;
    if (Bound())
        g_live.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

// As the standard's operator new: the new-handler may make room, else
// std::bad_alloc.
void* New(size_t n, size_t alignment)
{
    for (;;) {
        if (void* p = Take(n, alignment))
            return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

void* NewNoThrow(size_t n, size_t alignment) noexcept
{
    try {
        return New(n, alignment);
    } catch (...) {
        return nullptr;
    }
}

} // namespace

void* operator new(size_t n) { return New(n, 0); }
void* operator new[](size_t n) { return New(n, 0); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return NewNoThrow(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return NewNoThrow(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return New(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return New(n, static_cast<size_t>(a)); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return NewNoThrow(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return NewNoThrow(n, static_cast<size_t>(a));
}

void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, size_t) noexcept { Give(p); }
void operator delete[](void* p, size_t) noexcept { Give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete(void* p, std::align_val_t) noexcept { Give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Give(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Give(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Give(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Give(p); }
