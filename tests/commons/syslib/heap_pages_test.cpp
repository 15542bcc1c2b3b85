#include "commons/syslib/heap_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The "THPeligible" figure of the mapping of /proc/self/smaps that holds
// at: 1 when it may be given huge pages, -1 when there is none.
int EligibilityOfTheMappingAt(const void* at)
{
    const uintptr_t address = reinterpret_cast<uintptr_t>(at);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        uintptr_t begin = 0, end = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> begin >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
            inside = begin <= address && address < end;
            continue;
        }
        if (inside && line.rfind("THPeligible:", 0) == 0)
            return std::atoi(line.c_str() + sizeof "THPeligible:" - 1);
    }
    return -1;
}

} // namespace

// Results built after start-up lie in heap advised for large pages.
TEST(HeapPages, TheHeapGrownAfterwardsIsAdvisedForLargePages)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers bring their own allocator";
#endif
    std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(mode, modes);
    if (modes.empty() || modes.find("[never]") != std::string::npos)
        GTEST_SKIP() << "transparent huge pages are switched off here";

    ASSERT_EQ(0, orlax::advise_heap_large_pages(16u << 20));
    // Enough that they outgrow what was free before (which stays as it was).
    std::vector<void*> results;
    for (int i = 0; i < 4000; ++i)
        results.push_back(std::malloc(1000));
    EXPECT_EQ(1, EligibilityOfTheMappingAt(results.back()));
    for (void* result : results)
        std::free(result);
}
