#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <dlfcn.h>
#include <zlib.h>

namespace {

// A command that needs FTP fails before it connects, naming the library,
// when the libcurl it finds cannot be loaded or lacks an entry point it
// calls (here: another library under libcurl's name).
TEST(CurlLibrary, AnUnusableLibraryIsNamedBeforeAnyConnection)
{
    xrbtest::Sandbox sandbox;
    Dl_info zlib = {};
    ASSERT_NE(0, dladdr(reinterpret_cast<void*>(&zlibVersion), &zlib));
    ASSERT_NE(nullptr, zlib.dli_fname);
    struct Case {
        const char* name;
        std::string error;
    };
    const Case cases[] = {
        {"another library", "Error: Unable to use libcurl.so.4: it has no curl_global_init\n"},
        {"a file that is no library", "Error: Unable to load libcurl.so.4: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xrbtest::ScratchDir dir;
        const std::string fake = dir / "libcurl.so.4";
        if (c.error.find("Unable to use") != std::string::npos)
            boost::filesystem::copy_file(zlib.dli_fname, fake);
        else
            dir.write("libcurl.so.4", "not a library\n");
        const xrbtest::RunResult run =
            xrbtest::runXrbRas({"--session-path=" + sandbox.path("session"), "--dump-storage=ftp://user@127.0.0.1:1/",
                                "--get-ftp-dump-list", "--lightweight-mode"},
                               {{"LD_LIBRARY_PATH", dir.path()}, {"DUMP_STORAGE_PASSWD", "secret"}});
        EXPECT_EQ(1, run.exitCode) << run.out << run.err;
        EXPECT_EQ(c.error, run.out.substr(0, c.error.size())) << run.out;
    }
}

} // namespace
