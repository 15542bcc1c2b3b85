// Version: a panel version text ([epoch:]version[-release]) cut into parts
// and compared part by part.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace orlax {

class Version {
public:
    typedef std::vector<std::string> PartList;

    Version() = default;
    Version(const Version&) = default;
    Version& operator=(const Version&) = default;
    virtual ~Version() = default;

    // Parses [epoch:]parts into the epoch and the version parts. 0 when at
    // least one version part was found; -1 for null, "" or a text without
    // parts (the epoch is still set in the last case).
    int ParseVersion(const char* text);
    int ParseVersion(const std::string& text) { return ParseVersion(text.c_str()); }

    // Cuts text into the release parts. 0; -1 for null or "".
    int ParseRelease(const char* text);
    int ParseRelease(const std::string& text) { return ParseRelease(text.c_str()); }

    // Parses [epoch:]version[-release], split at the last '-'. 0 on success,
    // -1 when the version or the release (if a '-' is present) fails.
    int Parse(const char* text);
    int Parse(const std::string& text) { return Parse(text.c_str()); }

    // The comparisons return a value whose sign alone carries meaning.
    // Epoch: a present epoch beats an absent one; both present compare as
    // unsigned 64-bit numbers. Result -1, 0 or 1.
    virtual int CompareEpoch(const Version& other) const;
    // count < 0: all parts; count n > 0: the first n parts (0 compares the
    // first part). A missing part is smaller than any present part.
    virtual int CompareVersion(const Version& other, int count) const;
    virtual int CompareRelease(const Version& other, int count) const;
    // Empties target, then appends the parts of text: runs of digits and runs
    // of non-digits, '.' separating and never part of a part, each part at
    // most 255 characters. Returns the number of parts; -1 for null or "".
    virtual int Split(PartList& target, const char* text) const;
    // Epoch first (when useEpoch), then the version parts (unless
    // versionCount is 0), then the release parts (unless releaseCount is 0).
    virtual int Compare(const Version& other, bool useEpoch, int versionCount,
                        int releaseCount) const;
    // A part starting with '1'..'9' is numeric and beats a text part; numeric
    // parts compare by value (any length), text parts by strcmp.
    virtual int ComparePart(const std::string& a, const std::string& b) const;

    bool IsLess(const Version& other, bool useEpoch = true, int versionCount = -1,
                int releaseCount = -1) const {
        return Compare(other, useEpoch, versionCount, releaseCount) < 0;
    }
    bool IsGreater(const Version& other, bool useEpoch = true, int versionCount = -1,
                   int releaseCount = -1) const {
        return Compare(other, useEpoch, versionCount, releaseCount) > 0;
    }
    bool IsEqual(const Version& other, bool useEpoch = true, int versionCount = -1,
                 int releaseCount = -1) const {
        return Compare(other, useEpoch, versionCount, releaseCount) == 0;
    }

    // Part i, or nullptr when i is at or past the end of the list.
    const std::string* GetVersionPart(size_t i) const;
    const std::string* GetReleasePart(size_t i) const;
    size_t GetVersionPartCount() const { return versionParts_.size(); }
    size_t GetReleasePartCount() const { return releaseParts_.size(); }

    uint64_t GetEpoch() const { return epoch_; }
    bool HasEpoch() const { return hasEpoch_; }
    const std::string& GetVersionText() const { return versionText_; }
    const std::string& GetReleaseText() const { return releaseText_; }

    // Debug listing of the parts to file, without a trailing newline.
    void Dump(FILE* file) const;

private:
    int CompareParts(const PartList& mine, const PartList& theirs, int count) const;

    uint64_t epoch_ = 0;
    bool hasEpoch_ = false;
    PartList versionParts_;
    PartList releaseParts_;
    std::string versionText_;
    std::string releaseText_;

    friend std::ostream& operator<<(std::ostream& out, const Version& version);
};

// Writes the normalised form built from the parts: [epoch:]v.v.v[-r.r].
std::ostream& operator<<(std::ostream& out, const Version& version);

}  // namespace orlax
