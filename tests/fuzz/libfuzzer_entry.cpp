// The libFuzzer entry of one target, named by XRB_FUZZ_TARGET at compile time.
#include "tests/fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    xrbfuzz::XRB_FUZZ_TARGET(data, size);
    return 0;
}
