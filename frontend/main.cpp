#include "commons/interruption.h"
#include "commons/syslib/heap_pages.h"
#include "frontend/dispatch.h"

int main(int argc, char** argv)
{
    // Before any thread or child starts: an interrupt stops the run as a
    // failure does, with the interrupt's exit code (decided with the run's
    // finish line, never after it).
    orlax::InstallInterruptHandling();
    // Listings of thousands of dumps build their results on the heap.
    orlax::advise_heap_large_pages(64u << 20);
    return orlax::XrbRasMain(argc, argv);
}
