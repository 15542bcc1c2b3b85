// CreationDateMixin.
#include "commons/creation_date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace orlax {
namespace {

// 2014-03-05 07:09:00 UTC.
const time_t kMarch5th2014 = 1394003340;

// Sets TZ for one test and restores the previous value afterwards.
class ScopedTimeZone {
public:
    // The old value is copied into a string because setenv may invalidate the pointer getenv
    // returned. hadOld_ keeps an unset TZ apart from an empty one, so the destructor can restore
    // either. tzset makes the C library take up the new zone.
    explicit ScopedTimeZone(const char* zone) {
        const char* old = getenv("TZ");
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool hadOld_ = false;
    std::string old_;
};

TEST(CreationDateTest, DefaultIsEmpty) {
    EXPECT_EQ("", CreationDateMixin().GetCreationDate());
}

TEST(CreationDateTest, TextIsReturnedUnchanged) {
    CreationDateMixin date;
    date.SetCreationDate(std::string("Mar  5 07:09"));
    EXPECT_EQ("Mar  5 07:09", date.GetCreationDate());
}

TEST(CreationDateTest, TimeZeroWithoutTextIsEmpty) {
    CreationDateMixin date;
    // The text is set first to show that a time of zero also clears it; otherwise the old text
    // would come back.
    date.SetCreationDate(std::string("1403050709"));
    date.SetCreationDate(time_t(0));
    EXPECT_EQ("", date.GetCreationDate());
}

TEST(CreationDateTest, TimeIsFormattedInLocalTime) {
    CreationDateMixin date;
    date.SetCreationDate(kMarch5th2014);
    {
        ScopedTimeZone utc("UTC0");
        EXPECT_EQ("1403050709", date.GetCreationDate());
    }
    {
        // POSIX zone strings count hours west of UTC as positive: EST5 turns 07:09 into 02:09, and
        // XYZ-10 turns it into 17:09. One object gives all three results, so the text is formatted
        // on each call and not when the time is set.
        ScopedTimeZone eastern("EST5");  // five hours behind UTC
        EXPECT_EQ("1403050209", date.GetCreationDate());
    }
    {
        ScopedTimeZone ahead("XYZ-10");  // ten hours ahead of UTC
        EXPECT_EQ("1403051709", date.GetCreationDate());
    }
}

TEST(CreationDateTest, TheLastSetterWins) {
    ScopedTimeZone utc("UTC0");
    CreationDateMixin date;
    date.SetCreationDate(kMarch5th2014);
    date.SetCreationDate(std::string("text"));
    EXPECT_EQ("text", date.GetCreationDate());
    date.SetCreationTime(kMarch5th2014);
    EXPECT_EQ("1403050709", date.GetCreationDate());
    date.SetCreationDate(std::string(""));  // empty text, time cleared
    EXPECT_EQ("", date.GetCreationDate());
}

TEST(CreationDateTest, CopiesCarryTextAndTime) {
    ScopedTimeZone utc("UTC0");
    CreationDateMixin a;
    a.SetCreationDate(kMarch5th2014);
    CreationDateMixin b(a);
    // Changing the source after the copy shows that b holds its own state.
    a.SetCreationDate(std::string("other"));
    EXPECT_EQ("1403050709", b.GetCreationDate());
    b = a;
    EXPECT_EQ("other", b.GetCreationDate());
}

}  // namespace
}  // namespace orlax
