#include "commons/exceptions.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

using namespace orlax;

namespace {

const char* NotEnoughSpaceAtTest(bool name) { return name ? "NotEnoughSpaceAt" : "Not enough space at %1%"; }
const char* TwoArgs(bool name) { return name ? "TwoArgs" : "first %1%, second %2%"; }

// Records every visit as one line.
class RecordingVisitor : public ExInfoVisitor {
public:
    std::vector<std::string> calls;
    void visitCode(const std::string& v) override { calls.push_back("code:" + v); }
    void visitId(const std::string&) override { calls.push_back("id"); }
    void visitDescription(const std::string& v) override { calls.push_back("description:" + v); }
    void visitFunction(const std::string&) override { calls.push_back("function"); }
    void visitFile(const std::string&) override { calls.push_back("file"); }
    void visitLine(int) override { calls.push_back("line"); }
    void visitInner() override { calls.push_back("inner"); }
    void visitSeverity(int v) override { calls.push_back("severity:" + std::to_string(v)); }
};

} // namespace

TEST(Exceptions, MessageNameAndSeverity)
{
    struct Case {
        std::function<void()> raise;
        std::string name;
        std::string message;
    };
    std::vector<Case> cases = {
        {[] { throw XRB_EXC(RepositoryError) % "no such dump"; }, "RepositoryError", "Repository error: no such dump"},
        {[] { throw XRB_EXC(TwoArgs) % 1 % "b"; }, "TwoArgs", "first 1, second b"},
        {[] { throw RepositoryException(3, XRB_WHERE) % "gone"; }, "RepositoryError", "Repository error: gone"},
        {[] { throw TransportException(XRB_WHERE) % "refused"; }, "TransportError", "Transport error: refused"},
        {[] { throw ImportException(2, XRB_WHERE) % "x"; }, "ImportError", "Import error: x"},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
            FAIL() << "nothing thrown for " << c.name;
        } catch (const ExTraceableBase<ExDefault>& e) {
            EXPECT_EQ(c.name, e.getName());
            EXPECT_EQ(c.message, e.what());
            EXPECT_EQ(30, e.getSeverity());
            const std::exception& asStd = e;
            EXPECT_EQ(c.message, asStd.what());
        }
    }
}

TEST(Exceptions, MissingArgumentFallsBackToFormatText)
{
    auto e = XRB_EXC(RepositoryError);
    std::string what = e.what();
    EXPECT_NE(what.find(": Repository error: %1%"), std::string::npos) << what;
    EXPECT_GT(what.size(), std::string(": Repository error: %1%").size());
}

TEST(Exceptions, IdShapeAndCopies)
{
    static const boost::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-8[0-9a-f]{3}-[0-9a-f]{12}");
    auto a = XRB_EXC(RepositoryError) % "a";
    auto b = XRB_EXC(RepositoryError) % "b";
    EXPECT_TRUE(boost::regex_match(a.getId(), shape)) << a.getId();
    EXPECT_EQ(36u, a.getId().size());
    EXPECT_NE(a.getId(), b.getId());
    try {
        throw a;
    } catch (const ExTraceableBase<ExDefault>& caught) {
        EXPECT_EQ(a.getId(), caught.getId());
    }
}

TEST(Exceptions, FatalPolicyIsNotCaughtAsDefault)
{
    bool caughtDefault = false, caughtStd = false;
    try {
        try {
            throw XRB_FATAL_EXC(NotEnoughSpaceAtTest) % "/tmp";
        } catch (const ExTraceableBase<ExDefault>&) {
            caughtDefault = true;
        }
    } catch (const std::exception& e) {
        caughtStd = true;
        EXPECT_STREQ("Not enough space at /tmp", e.what());
    }
    EXPECT_FALSE(caughtDefault);
    EXPECT_TRUE(caughtStd);
}

TEST(Exceptions, VisitOrderWithIncluded)
{
    auto outer = XRB_EXC(RepositoryError) % "outer";
    outer.setIncluded(XRB_EXC(TransportError) % "inner");
    RecordingVisitor v;
    outer.accept(v);
    std::vector<std::string> expected = {
        "function", "file", "line", "code:RepositoryError", "id", "severity:30", "description:Repository error: outer",
        "inner", "function", "file", "line", "code:TransportError", "id", "severity:30",
        "description:Transport error: inner"};
    EXPECT_EQ(expected, v.calls);

    // Copies clone the included exception.
    auto copy = outer;
    ASSERT_NE(nullptr, copy.getIncluded());
    EXPECT_NE(outer.getIncluded(), copy.getIncluded());
    EXPECT_STREQ("Transport error: inner", copy.getIncluded()->what());
}

TEST(Exceptions, CloneOfRepositoryExceptionIsPlainExc)
{
    RepositoryException e = RepositoryException(5, XRB_WHERE) % "x";
    std::unique_ptr<IExTraceable> clone(e.getException().clone());
    auto* plain = dynamic_cast<Exc<&RepositoryError>*>(clone.get());
    ASSERT_NE(nullptr, plain);
    EXPECT_EQ(nullptr, dynamic_cast<RepositoryException*>(clone.get()));
    EXPECT_EQ(e.getId(), plain->getId());
    EXPECT_EQ(e.getLine(), plain->getLine());
    EXPECT_STREQ("Repository error: x", plain->what());
    // The throw site's file, as the build spelt it, never the build machine's absolute path.
    EXPECT_EQ(e.getFile(), plain->getFile());
    EXPECT_NE('/', plain->getFile().front());
}

TEST(Exceptions, SystemErrors)
{
    EXPECT_STREQ(strerror(ENOENT), SystemError("", ENOENT).what());
    EXPECT_EQ(std::string("fork failed: ") + strerror(EAGAIN), SystemError("fork failed", EAGAIN).what());
    EXPECT_THROW(throwSystemError("x", EINTR), ExSystemError<EINTR>);
    try {
        throwSystemError("x", EIO);
    } catch (const SystemError& e) {
        EXPECT_EQ(EIO, e.error);
        EXPECT_EQ(nullptr, dynamic_cast<const ExSystemError<EIO>*>(&e));
    }
    EXPECT_STREQ("Input stream error", InputStreamException().what());
    EXPECT_STREQ("Output stream error", OutputStreamException().what());
}
