// Golden files of tests/frontend/golden: expected output kept beside the
// tests.  With XRB_UPDATE_GOLDEN=1 in the environment a comparison rewrites
// the file instead (review the difference before committing it).
#pragma once

#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace xrbtest {

inline void expectGolden(const std::string& name, const std::string& actual)
{
    const std::string path = std::string(XRB_SOURCE_DIR) + "/tests/frontend/golden/" + name;
    const char* update = std::getenv("XRB_UPDATE_GOLDEN");
    if (update && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << actual;
        return;
    }
    EXPECT_EQ(readFile(path), actual) << name;
}

} // namespace xrbtest
