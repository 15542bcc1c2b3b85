// The commands of the built binary against a system FTP server (vsftpd,
// proftpd, pure-ftpd) run with its stock settings: a dump exported into a new
// directory, listed, described, imported back and deleted, and the storage
// self-test.
#pragma once

#include "tests/repository-transport/archive/archive_test_support.h"
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/ftp_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_ca.h"

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace xrbtest {

class SystemFtpCommands : public ::testing::Test {
protected:
    void SetUp() override { installTestCa(); }

    RunResult run(const SystemFtpServer& server, std::vector<std::string> args)
    {
        args.insert(args.begin(), "--session-path=" + box.path("session"));
        return runXrbRasWithin(kRunSeconds, args, {{"DUMP_STORAGE_PASSWD", server.password()},
                                                   {"XRB_FTP_NO_PROGRESS_SECONDS", noProgressSeconds}});
    }
    // A run that has not ended by then is killed, and fails.
    static constexpr int kRunSeconds = 120;
    // Above kRunSeconds, a command that waits for a server which has nothing
    // more to say fails rather than ending late as if all went well.
    std::string noProgressSeconds = "20";
    static std::string storage(const SystemFtpServer& server, const std::string& path = "")
    {
        const std::string url = server.url(path);
        const std::string::size_type host = url.find("://") + 3;
        return url.substr(0, host) + server.user() + "@" + url.substr(host);
    }

    // A domain dump in the dumps directory with contentSize random bytes of
    // content; returns its descriptor's path relative to the dumps directory.
    std::string makeDump(const std::string& domain, const std::string& stamp, size_t contentSize)
    {
        const std::string dump = "domains/" + domain + "/backup_info_" + stamp + ".xml";
        writeAt(box.dumpsDir(), dump, DomainDescriptor(domain, "", stamp, "d-" + domain));
        writeAt(box.dumpsDir(), "domains/" + domain + "/content/backup_vhost_" + stamp + ".tgz",
                archivetest::randomBytes(contentSize, static_cast<unsigned>(contentSize)));
        writeAt(box.dumpsDir(), "domains/" + domain + "/.discovered/backup_info_" + stamp + "/props",
                "GUID_d-" + domain + "\ndump_full\nobjectid_" + domain + "\nowner_\nownertype_\nsize_" +
                    std::to_string(contentSize));
        return dump;
    }
    // The dump's descriptor and content, by path below the domain's directory.
    std::map<std::string, std::string> dumpFiles(const std::string& domain)
    {
        std::map<std::string, std::string> files = regularFilesUnder(box.dumpsDir() + "/domains/" + domain);
        for (auto it = files.begin(); it != files.end();)
            it = it->first.find(".discovered") != std::string::npos ? files.erase(it) : std::next(it);
        return files;
    }
    // Exports the dump to dir on the server; the printed volume names.
    std::vector<std::string> exportTo(const SystemFtpServer& server, const std::string& dump, const std::string& dir,
                                      const std::string& splitSize, bool passive = true)
    {
        std::vector<std::string> args{"--export-dump-as-file", "--dump-specification=" + dump,
                                      "--dump-file-specification=" + storage(server, dir + "/"),
                                      "--split-size=" + splitSize};
        if (passive)
            args.push_back("--use-ftp-passive-mode");
        const RunResult r = run(server, args);
        EXPECT_EQ(0, r.exitCode) << r.out << r.err << server.log();
        std::vector<std::string> names;
        const std::string printed = boost::trim_copy(r.out);
        if (!printed.empty())
            boost::split(names, printed, boost::is_any_of("\n"));
        return names;
    }

    // A dump goes in volumes into a directory the export creates, is listed
    // and described there, passes the storage self-test beside it, comes
    // back whole, and its deletion leaves nothing of it on the server.
    void exportListInfoImportAndDelete(const SystemFtpServer& server, bool passive = true)
    {
        const std::string dump = makeDump("a.test", "2401011200", 300 * 1024);
        const std::map<std::string, std::string> original = dumpFiles("a.test");

        const std::vector<std::string> volumes = exportTo(server, dump, "exports/new", "200000", passive);
        ASSERT_GE(volumes.size(), 2u);
        for (const std::string& volume : volumes)
            EXPECT_TRUE(boost::filesystem::is_regular_file(server.root() + "/exports/new" + volume)) << volume;
        const std::string archive = boost::filesystem::path(volumes[0]).filename().string();
        const std::string dir = storage(server, "exports/new");

        auto command = [&](std::vector<std::string> args) {
            if (passive)
                args.push_back("--use-ftp-passive-mode");
            return run(server, args);
        };
        const RunResult listed = command({"--get-ftp-dump-list", "--dump-storage=" + dir});
        EXPECT_EQ(0, listed.exitCode) << listed.out << listed.err << server.log();
        EXPECT_NE(std::string::npos, listed.out.find("\"" + archive + "\"")) << listed.out;
        EXPECT_NE(std::string::npos, listed.out.find("Domain a.test")) << listed.out;

        const RunResult info =
            command({"--get-ftp-dump-info", "--dump-storage=" + dir, "--dump-file-specification=" + archive});
        EXPECT_EQ(0, info.exitCode) << info.out << info.err << server.log();
        EXPECT_NE(std::string::npos, info.out.find("Domain a.test")) << info.out;

        // Lists, creates a directory, uploads, lists it, downloads, deletes.
        const RunResult checked = command({"--check-repository", "--dump-storage=" + dir});
        EXPECT_EQ(0, checked.exitCode) << checked.out << checked.err << server.log();

        boost::filesystem::remove_all(box.dumpsDir() + "/domains/a.test");
        const RunResult imported = command({"--import-file-as-dump", "--check-sign",
                                            "--dump-file-specification=" + storage(server, "exports/new/" + archive)});
        EXPECT_EQ(0, imported.exitCode) << imported.out << imported.err << server.log();
        EXPECT_EQ(dump + "\n", imported.out);
        EXPECT_TRUE(dumpFiles("a.test") == original);

        const RunResult deleted =
            command({"--delete-exported-dump", "--dump-storage=" + dir, "--dump-file-specification=" + archive});
        EXPECT_EQ(0, deleted.exitCode) << deleted.out << deleted.err << server.log();
        const std::map<std::string, std::string> left = regularFilesUnder(server.root());
        EXPECT_TRUE(left.empty()) << left.begin()->first;
    }

    Sandbox box;
};

} // namespace xrbtest
