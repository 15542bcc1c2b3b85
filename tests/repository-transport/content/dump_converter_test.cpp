/*
 * Tests how ConverterManager picks a converter for an old dump and how the converters then behave.
 * An archive is tried by the 9.x converter, which looks for descriptors at its root, before the
 * 8.x tool is asked; a dump that neither takes gives a null pointer, a refused one an exception.
 * The external tools are scripts in a sandbox: the tests set their output and exit status, and
 * their recorded calls show which tool was reached. Later tests wrap a small inner converter in
 * tConverterOrx10, and the last one covers the local converter.
 */
#include "repository-transport/content/dump_converter.h"

#include "commons/exceptions.h"
#include "repository-transport/repository/repository.h"
#include "tests/repository-transport/repository_storage.h"
#include "tests/support/exception_text.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/standins.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <memory>

using namespace orlax;

namespace {

// Recorded tool calls add up over a whole test, so the counts the tests expect are totals and not
// calls since the last step.
class DumpConverterTest : public ::testing::Test {
protected:
    DumpConverterTest()
        : source(CreateLocalRepository(sourceDir.path())), destination(CreateLocalRepository(sandbox.dumpsDir()))
    {
    }

    // Replaces a converter tool by a script that writes err to standard
    // error and exits with status.
    void toolFails(const std::string& tool, const std::string& err, int status)
    {
        // err goes between single quotes, so it must hold none itself. printf adds no line feed,
        // which lets the tests compare the exception's text exactly.
        sandbox.write("usr/local/orx/bin/" + tool,
                      "#!/bin/sh\nprintf '%s' '" + err + "' >&2\nexit " + std::to_string(status) + "\n", 0755);
    }

    // A tar archive in the source storage of the files (relative name ->
    // content) laid out in a scratch directory.
    void archive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files)
    {
        xrbtest::ScratchDir content;
        std::vector<std::string> members;
        for (const auto& file : files) {
            content.write(file.first, file.second);
            members.push_back(file.first);
        }
        xrbtest::makeTar(sourceDir / name, content.path(), members);
    }

    std::unique_ptr<IConverter> getConverter(const std::string& dump)
    {
        // The manager hands over a raw pointer that is owned here from now on; null means that no
        // converter takes the dump.
        return std::unique_ptr<IConverter>(ConverterManager::getConverter(*source, *destination, dump));
    }

    // Members are built in the order of their declaration: standins needs the sandbox, and both
    // repositories need the directories. Moving the repositories up would use sandbox and
    // sourceDir before they are constructed.
    xrbtest::Sandbox sandbox;
    xrbtest::Standins standins{sandbox};
    xrbtest::ScratchDir sourceDir;
    std::unique_ptr<tRepository> source;
    std::unique_ptr<tRepository> destination;
};

// Its GUID, dom-guid, differs from those the tests put into props or legacy-info, so an expected
// GUID shows which source was read.
const char kDescriptor[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<migration-dump content-included=\"true\" agent-name=\"PleskX\" dump-version=\"11.0.9\">\n"
    "  <dump-info><description/></dump-info>\n"
    "  <domain guid=\"dom-guid\" name=\"a.test\"/>\n"
    "</migration-dump>\n";

// ---- Info output of the 8.x tool -------------------------------------------------

struct InfoCase {
    const char* output;
    const char* type;
    const char* id;
    const char* guid;
    const char* descriptor;
};

TEST_F(DumpConverterTest, InfoOutputGivesObjectAndDescriptorName)
{
    // The descriptor name is built from the id and the timestamp: example and 1300000000 give
    // converted_example_info_1300000000.xml. A server's id is left out of the name, as is an empty
    // one, and a missing timestamp leaves its place empty, as in converted_info_.xml.
    const InfoCase cases[] = {
        {"object_type: domain\nobject_id: example\nobject_guid: G\ntimestamp: 1300000000\n", "domain", "example", "G",
         "converted_example_info_1300000000.xml"},
        {"object_type: server\nobject_id: admin\ntimestamp: 1300000000\n", "server", "admin", "",
         "converted_info_1300000000.xml"},
        {"object_type: server\ntimestamp: 1300000000\n", "server", "", "", "converted_info_1300000000.xml"},
        {"object_type: client\n", "client", "", "", "converted_info_.xml"},
        // Values are kept as they are, trailing blanks and carriage returns too.
        {"object_id: a \r\ntimestamp: 1\n", "", "a \r", "", "converted_a \r_info_1.xml"},
        // A later line of a key wins; other lines and keys without the blank are ignored.
        {"object_id: first\nnoise\nobject_id:x\nobject_id: second\ntimestamp: 2", "", "second", "",
         "converted_second_info_2.xml"},
    };
    for (const InfoCase& c : cases) {
        // A new converter for each case, so that a key missing from the output is seen to read as
        // empty and not as the value of the case before.
        tConverterOrx8 converter(*source, "old.tar", *destination);
        converter.ParseInfo(c.output);
        EXPECT_EQ(c.type, converter.getObjectType()) << c.output;
        EXPECT_EQ(c.id, converter.getObjectId()) << c.output;
        EXPECT_EQ(c.guid, converter.getObjectGuid()) << c.output;
        EXPECT_EQ(std::list<std::string>{c.descriptor}, converter.getInfoXmlNames()) << c.output;
    }
}

// ---- Which converter takes a dump ------------------------------------------------

TEST_F(DumpConverterTest, ToolExitCodesOfInfoDecideOverADumpNoOtherConverterKnows)
{
    // Not readable as tar, so the answer rests on the exit status of the 8.x tool.
    sourceDir.write("old.tar", "not a tar archive at all");

    // Status 114 becomes code 4 with a fixed text; the tool's own words do not appear in it.
    toolFails("legacy9-lift", "too old", 114);
    try {
        getConverter("old.tar");
        FAIL() << "a dump older than 8.6 was accepted";
    } catch (const ConverterExceptionPtr& e) {
        // Converter errors are thrown as a ConverterExceptionPtr, so a handler for
        // ConverterException itself would not catch them.
        EXPECT_EQ(4, e->code);
        EXPECT_STREQ("Converter error: Converting dumps from Orlax version less than 8.6 is deprecated", e->what());
    }

    // Status 117 becomes code 8, and this time the tool's standard error is the message.
    toolFails("legacy9-lift", "the dump is damaged at 0x10", 117);
    try {
        getConverter("old.tar");
        FAIL() << "a refused dump was accepted";
    } catch (const ConverterExceptionPtr& e) {
        EXPECT_EQ(8, e->code);
        EXPECT_STREQ("Converter error: the dump is damaged at 0x10", e->what());
    }

    // With status 1 the tool merely declines the dump: no exception, just no converter.
    toolFails("legacy9-lift", "not mine", 1);
    EXPECT_EQ(nullptr, getConverter("old.tar"));
}

TEST_F(DumpConverterTest, OldDumpIsReadByThe8xToolAndDumpsOfSeveralVolumesNever)
{
    archive("old.tar", {{"legacy-info", "object_type: domain\nobject_id: example\nobject_guid: G\ntimestamp: 1300000000\n"},
                        {"legacy-dump.xml", kDescriptor}});
    // The values expected below are those of the legacy-info member; the descriptor beside it says
    // a.test and dom-guid.
    std::unique_ptr<IConverter> converter = getConverter("old.tar");
    ASSERT_NE(nullptr, converter);
    EXPECT_EQ("domain", converter->getObjectType());
    EXPECT_EQ("example", converter->getObjectId());
    EXPECT_EQ("G", converter->getObjectGuid());
    EXPECT_EQ(std::list<std::string>{"converted_example_info_1300000000.xml"}, converter->getInfoXmlNames());
    // Checked after the getters, so the single call also shows that they read stored values and do
    // not run the tool again.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"info", sourceDir / "old.tar"}}), standins.calls("legacy9-lift"));

    xrbtest::splitVolumes(sourceDir / "old.tar", 4096);
    EXPECT_EQ(nullptr, getConverter("old.tar"));
    EXPECT_EQ(1u, standins.calls("legacy9-lift").size()) << "a split dump reached the 8.x tool";
}

TEST_F(DumpConverterTest, ArchiveWithDescriptorsAtItsRootIsTakenBy9xConverter)
{
    // The newer descriptor goes in first, yet the names must come out oldest first. The one under
    // domains is not at the root and must not be listed.
    archive("dump.tar", {{"backup_info_2401031200.xml", kDescriptor},
                         {"backup_info_2401011200.xml", kDescriptor},
                         {".discovered/backup_info_2401031200/props", "GUID_props-guid\nobjectid_a.test"},
                         {"domains/a.test/backup_info_2401031200.xml", kDescriptor}});
    std::unique_ptr<IConverter> converter = getConverter("dump.tar");
    ASSERT_NE(nullptr, converter);
    EXPECT_EQ((std::list<std::string>{"backup_info_2401011200.xml", "backup_info_2401031200.xml"}),
              converter->getInfoXmlNames());
    EXPECT_EQ("domain", converter->getObjectType());
    EXPECT_EQ("a.test", converter->getObjectId());
    EXPECT_EQ("props-guid", converter->getObjectGuid());
    EXPECT_TRUE(standins.calls("legacy9-lift").empty());
}

TEST_F(DumpConverterTest, RootWithoutDescriptorFallsThroughTo8xTool)
{
    // Neither root holds a descriptor: in the first it lies two directories down, in the second
    // the name lacks _info_.
    const std::vector<std::vector<std::pair<std::string, std::string>>> roots = {
        {{"domains/a.test/backup_info_2401011200.xml", kDescriptor}, {"readme.txt", "x"}},
        {{"backup_2401011200.xml", kDescriptor}},
    };
    for (const auto& files : roots) {
        archive("dump.tar", files);
        EXPECT_EQ(nullptr, getConverter("dump.tar")) << files.front().first;
    }
    EXPECT_EQ(2u, standins.calls("legacy9-lift").size());
}

// A dump's own tree holds files and directories only.  An archive that
// holds anything else is refused as a dump of the wrong format before the
// inspection extracts a byte of it, and no older converter is offered it; an
// archive that cannot be read as tar still goes on to the 8.x tool.
TEST_F(DumpConverterTest, ArchiveHoldingALinkOrSpecialMemberIsADumpOfTheWrongFormat)
{
    const struct {
        const char* what;
        const char* make; // shell run in the content directory
        const char* member;
    } cases[] = {
        {"symbolic link", "ln -s . here", "here"},
        {"symbolic link in the metadata", "ln -s ../.. .discovered/backup_info_2401011200/up",
         ".discovered/backup_info_2401011200/up"},
        {"FIFO", "mkfifo pipe", "pipe"},
    };
    const std::string tmp = sandbox.tmpDir();
    for (const auto& c : cases) {
        xrbtest::ScratchDir content;
        content.write("backup_info_2401011200.xml", kDescriptor);
        // Descriptor and props are well formed, so the extra member is what the refusal is about.
        content.write(".discovered/backup_info_2401011200/props", "GUID_g\nobjectid_a.test");
        ASSERT_EQ(0, std::system(("cd '" + content.path() + "' && " + c.make).c_str())) << c.what;
        xrbtest::makeTar(sourceDir / "dump.tar", content.path(),
                         {"backup_info_2401011200.xml", ".discovered", c.member});
        try {
            getConverter("dump.tar");
            // Not FAIL, which would leave the function and skip the remaining cases.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const RepositoryException& e) {
            EXPECT_EQ(2, e.code) << c.what;
            EXPECT_EQ(0u, std::string(e.what()).find("Repository error: Dump has wrong format. Archive '"))
                << c.what << ": " << e.what();
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.member)) << c.what << ": " << e.what();
        }
        EXPECT_TRUE(boost::filesystem::is_empty(tmp)) << c.what << ": something was extracted";
    }
    EXPECT_TRUE(standins.calls("legacy9-lift").empty());

    // Not tar at all: the next converter decides.
    sourceDir.write("dump.tar", std::string(2048, 'x'));
    EXPECT_EQ(nullptr, getConverter("dump.tar"));
    EXPECT_EQ(1u, standins.calls("legacy9-lift").size());
}

TEST_F(DumpConverterTest, MissingDumpIsAnErrorNotAnUnknownDump)
{
    try {
        getConverter("missing.tar");
        // Reached whenever getConverter returns, null included, because null would report a dump
        // of unknown kind instead of a missing one.
        FAIL() << "no error for a missing dump";
    } catch (const RepositoryException& e) {
        EXPECT_EQ(1, e.code);
    } catch (const TransportException& e) {
        EXPECT_EQ(1, e.kind);
    }
}

// ---- The 10.x pass after the inner conversion ----------------------------------

// An inner converter that "converts" by writing its descriptors.
class WritingConverter : public tConverter {
public:
    // Names and the prepared flag are set here because prepare below works nothing out. One
    // repository serves as source and destination, and a null error means that the conversion
    // succeeds.
    WritingConverter(tRepository& repository, std::list<std::string> names, ConverterExceptionPtr error = {})
        : tConverter(repository, "dump.tar", repository), error(error)
    {
        infoXmlNames = names;
        prepared = true;
    }
    bool prepare() override { return true; }
    bool convert(const std::string& targetDir, std::vector<std::string>& produced) override
    {
        for (const std::string& name : infoXmlNames) {
            xrbtest::writeAt(destination.GetLocalWorkDir(), targetDir + "/" + name, kDescriptor);
            produced.push_back(name);
        }
        // Thrown only after the descriptors are written and reported, so a wrapper that goes on
        // after a minor error still has files to convert.
        if (error)
            throw error;
        return true;
    }
    ConverterExceptionPtr error;
};

TEST_F(DumpConverterTest, EveryDescriptorPassesThe10xToolUntilOneFails)
{
    const std::list<std::string> names = {"a_info_2401011200.xml", "a_info_2401031200.xml"};
    std::vector<std::string> produced;
    {
        tConverterOrx10 wrapper(*destination, new WritingConverter(*destination, names));
        EXPECT_TRUE(wrapper.convert("domains/a.test", produced));
    }
    const std::string dir = sandbox.dumpsDir() + "/domains/a.test";
    // One call for each descriptor, in the order of the names, with the result going to the
    // directory the source lies in.
    EXPECT_EQ((std::vector<std::vector<std::string>>{
                  {"--convert", "-source", dir + "/a_info_2401011200.xml", "-destination", dir},
                  {"--convert", "-source", dir + "/a_info_2401031200.xml", "-destination", dir}}),
              standins.calls("legacy10-lift"));

    // An ordinary failure gives false instead of an exception and ends the loop: two calls from
    // before and one now make the 3 expected below.
    standins.fail("legacy10-lift", "2");
    {
        tConverterOrx10 wrapper(*destination, new WritingConverter(*destination, names));
        EXPECT_FALSE(wrapper.convert("domains/a.test", produced));
    }
    EXPECT_EQ(3u, standins.calls("legacy10-lift").size()) << "the second descriptor was converted after a failure";

    // Status 117 is raised with code 8, as for the 8.x tool, and the line feed that ends the
    // tool's message is kept in the text.
    standins.fail("legacy10-lift", "117");
    tConverterOrx10 wrapper(*destination, new WritingConverter(*destination, names));
    try {
        wrapper.convert("domains/a.test", produced);
        FAIL() << "status 117 of the tool was not raised";
    } catch (const ConverterExceptionPtr& e) {
        EXPECT_EQ(8, e->code);
        EXPECT_STREQ("Converter error: legacy10-lift: forced failure\n", e->what());
    }
}

TEST_F(DumpConverterTest, NonCriticalErrorOfInnerConversionIsKeptAndConversionGoesOn)
{
    // Code 5 does not stop the wrapper: the error is kept for getErrors, the tool still runs and
    // convert returns true.
    ConverterExceptionPtr warning(new ConverterException(5, XRB_WHERE, "a mailbox was skipped"));
    std::vector<std::string> produced;
    tConverterOrx10 wrapper(*destination, new WritingConverter(*destination, {"a_info_2401011200.xml"}, warning));
    EXPECT_TRUE(wrapper.convert("", produced));
    ASSERT_EQ(1u, wrapper.getErrors().size());
    EXPECT_EQ(5, wrapper.getErrors().front()->code);
    EXPECT_EQ(1u, standins.calls("legacy10-lift").size());

    // Code 8 is not kept as a warning but leaves convert as an exception.
    ConverterExceptionPtr fatal(new ConverterException(8, XRB_WHERE, "refused"));
    tConverterOrx10 refusing(*destination, new WritingConverter(*destination, {"a_info_2401011200.xml"}, fatal));
    EXPECT_THROW(refusing.convert("", produced), ConverterExceptionPtr);
}

// ---- Local converter ------------------------------------------------------------

TEST_F(DumpConverterTest, LocalConverterNeedsExactlyTrue)
{
    sandbox.write("var/lib/orx/dumps/backup_info_2401011200.xml", kDescriptor);
    // The output is compared exactly: a blank before true or a line feed after it already means
    // no, and so does the right output with a status other than 0.
    const struct {
        const char* output;
        int status;
        bool convertible;
    } cases[] = {{"true", 0, true}, {"true\n", 0, false}, {" true", 0, false}, {"false", 0, false}, {"true", 1, false}};
    for (const auto& c : cases) {
        // Set before the converter is asked for, since getLocalConverter itself puts the question
        // to the tool and returns null when the answer is no.
        standins.replace("bin/legacy10-lift", c.output, c.status);
        std::unique_ptr<ILocalConverter> converter(
            ConverterManager::getLocalConverter(*destination, "backup_info_2401011200.xml"));
        EXPECT_EQ(c.convertible, converter != nullptr) << '"' << c.output << "\" " << c.status;
    }
}

} // namespace
