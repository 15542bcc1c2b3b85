#include "commons/syslib/heap_pages.h"
#include "frontend/dispatch.h"

int main(int argc, char** argv)
{
    // Listings of thousands of dumps build their results on the heap.
    orlax::advise_heap_large_pages(64u << 20);
    return orlax::XrbRasMain(argc, argv);
}
