#include "commons/interruption.h"
#include "commons/syslib/heap_pages.h"
#include "frontend/dispatch.h"

int main(int argc, char** argv)
{
    // Before any thread or child starts: an interrupt stops the run as a
    // failure does, with the interrupt's exit code.
    orlax::InstallInterruptHandling();
    // Listings of thousands of dumps build their results on the heap.
    orlax::advise_heap_large_pages(64u << 20);
    return orlax::ExitCodeAfterInterrupt(orlax::XrbRasMain(argc, argv));
}
