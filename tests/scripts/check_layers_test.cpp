// The layering check on a small tree of layer folders: an include going up
// is found whatever its form, and includes going down or sideways, system
// headers and names that are no file of the tree pass.
#include "tests/support/scratch_dir.h"
#include "tests/support/shell_run.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using CheckRun = xrbtest::ShellRun;

// A tree with one header in each folder the check knows, one source file
// `file` holding `line`, and the check's output over it.
CheckRun checkTree(const std::string& file, const std::string& line)
{
    xrbtest::ScratchDir dir;
    for (const char* header : {"commons/syslib/s.h", "commons/c.h", "repository-transport/transport/t.h",
                               "repository-transport/repository/r.h", "repository-transport/operations/o.h",
                               "frontend/f.h", "tests/support/helper.h"})
        dir.write(header, "#pragma once\n");
    dir.write(file, "// first line\n" + line + "\n");
    return xrbtest::runShell("sh '" XRB_SOURCE_DIR "/scripts/check-layers.sh' '" + dir.path() + "' 2>&1");
}

TEST(CheckLayers, FindsAnIncludeGoingUpInEveryForm)
{
    struct Case {
        const char* file;
        const char* line;
        const char* found;
    } cases[] = {
        {"repository-transport/transport/t.cpp", "#include \"repository-transport/repository/r.h\"",
         "t.cpp:2: includes higher layer repository/"},
        {"repository-transport/transport/t.cpp", "#include <repository-transport/repository/r.h>",
         "t.cpp:2: includes higher layer repository/"},
        {"repository-transport/transport/t.cpp", "#include \"../repository/r.h\"",
         "t.cpp:2: includes higher layer repository/"},
        {"repository-transport/transport/t.cpp", "  #  include \"./../../repository-transport/operations/o.h\"",
         "t.cpp:2: includes higher layer operations/"},
        {"commons/syslib/s.cpp", "#include \"../c.h\"", "s.cpp:2: includes higher layer commons/"},
        {"commons/c.cpp", "#include <frontend/f.h>", "c.cpp:2: includes higher layer frontend/"},
        {"commons/c.cpp", "#include \"../repository-transport/transport/t.h\"",
         "c.cpp:2: includes higher layer repository-transport/"},
        {"frontend/f.cpp", "#include \"../tests/support/helper.h\"",
         "f.cpp:2: includes tests/support/helper.h, outside the source folders"},
    };
    for (const Case& c : cases) {
        CheckRun run = checkTree(c.file, c.line);
        EXPECT_EQ(1, run.code) << c.line;
        EXPECT_NE(std::string::npos, run.output.find(c.found)) << c.line << "\n" << run.output;
    }
}

TEST(CheckLayers, PassesIncludesOfTheSameOrALowerLayer)
{
    const char* lines[] = {
        "#include \"r.h\"",
        "#include \"../transport/t.h\"",
        "#include <repository-transport/transport/t.h>",
        "#include \"repository-transport/transport/t.h\"",
        "#include \"commons/syslib/s.h\"",
        "#include <string>",
        "#include \"curl/curl.h\"",
        "#include \"o.h\"", // no such file beside it: not a header of the tree
    };
    for (const char* line : lines) {
        CheckRun run = checkTree("repository-transport/repository/r.cpp", line);
        EXPECT_EQ(0, run.code) << line << "\n" << run.output;
        EXPECT_EQ("", run.output) << line;
    }
}

} // namespace
