// CreationDateMixin: a creation date held either as a ready-made text or as
// a point in time, rendered as one text.
#pragma once

#include <ctime>
#include <string>

namespace orlax {

class CreationDateMixin {
public:
    CreationDateMixin() = default;

    // At most one of text and time is set: each setter clears the other.
    void SetCreationDate(const std::string& text) {
        text_ = text;
        time_ = 0;
    }
    void SetCreationDate(time_t time) {
        time_ = time;
        text_.clear();
    }
    void SetCreationTime(time_t time) { SetCreationDate(time); }

    // The text when one is set; else the time as local "%y%m%d%H%M" (ten
    // characters); "" when neither is set.
    std::string GetCreationDate() const;
    // The point in time when one is set, else 0.
    time_t GetCreationTime() const { return time_; }

private:
    time_t time_ = 0;
    std::string text_;
};

}  // namespace orlax
