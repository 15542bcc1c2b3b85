// Standard output and standard error captured for the life of an object, for
// tests of code that reports on both streams.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace xrbtest {

class CapturedStreams {
public:
    CapturedStreams()
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
    }
    ~CapturedStreams() { finish(); }
    CapturedStreams(const CapturedStreams&) = delete;
    CapturedStreams& operator=(const CapturedStreams&) = delete;

    // Stops capturing; what was written so far is kept.
    void finish()
    {
        if (done_)
            return;
        done_ = true;
        err_ = ::testing::internal::GetCapturedStderr();
        out_ = ::testing::internal::GetCapturedStdout();
    }
    const std::string& out()
    {
        finish();
        return out_;
    }
    const std::string& err()
    {
        finish();
        return err_;
    }

private:
    bool done_ = false;
    std::string out_, err_;
};

} // namespace xrbtest
