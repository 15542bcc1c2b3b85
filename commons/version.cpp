/*
 * Turns version texts into lists of digit and non-digit runs and orders two such texts part by
 * part. Parse cuts at the last '-' and hands the halves to ParseVersion and ParseRelease, which
 * both fill their lists through Split. Compare goes from epoch to version to release and stops at
 * the first difference; CompareParts walks either pair of lists and ComparePart decides one pair
 * of parts.
 */
#include "commons/version.h"

#include "commons/fs_utils.h"

#include <cstdlib>
#include <cstring>

namespace orlax {

namespace {

const size_t kMaxPartLength = 255;
const size_t kMaxEpochLength = 31;

// Length of the run of digits at the start of s.
size_t DigitRun(const std::string& s) {
    size_t n = 0;
    while (n < s.size() && IsDigit(s[n])) ++n;
    return n;
}

void JoinParts(std::ostream& out, const Version::PartList& parts) {
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out << '.';
        out << parts[i];
    }
}

void DumpParts(FILE* file, const Version::PartList& parts) {
    for (const std::string& part : parts) {
        if (!part.empty() && IsDigit(part[0]))
            fprintf(file, "[%s] ", part.c_str());
        else
            fprintf(file, "\"%s\" ", part.c_str());
    }
}

}  // namespace

// "10.2rc1" becomes "10", "2", "rc" and "1". A run longer than the limit goes on in the next part,
// so 300 digits give parts of 255 and 45. A text of dots alone gives 0, not -1.
int Version::Split(PartList& target, const char* text) const {
    target.clear();
    if (!text || !*text) return -1;
    const size_t length = strlen(text);
    size_t i = 0;
    while (i < length) {
        if (text[i] == '.') {
            ++i;
            continue;
        }
        const bool digit = IsDigit(text[i]);
        const size_t start = i;
        while (i < length && text[i] != '.' && IsDigit(text[i]) == digit &&
               i - start < kMaxPartLength)
            ++i;
        target.emplace_back(text + start, i - start);
    }
    return static_cast<int>(target.size());
}

int Version::ParseVersion(const char* text) {
    if (!text || !*text) return -1;
    versionText_ = text;
    // Reset first, so a reused object does not keep the epoch of an earlier text.
    epoch_ = 0;
    hasEpoch_ = false;
    const char* parts = text;
    // The first ':' ends the epoch: "1:2.3" gives epoch 1 and the parts "2" and "3". Without
    // digits strtol yields 0, yet ":2.3" still has an epoch and so beats "2.3".
    if (const char* colon = strchr(text, ':')) {
        std::string epochText(text, colon - text);
        if (epochText.size() > kMaxEpochLength) epochText.resize(kMaxEpochLength);
        // strtol, so a negative epoch wraps to unsigned.
        epoch_ = static_cast<uint64_t>(strtol(epochText.c_str(), nullptr, 10));
        hasEpoch_ = true;
        parts = colon + 1;
    }
    return Split(versionParts_, parts) > 0 ? 0 : -1;
}

int Version::ParseRelease(const char* text) {
    if (!text || !*text) return -1;
    releaseText_ = text;
    Split(releaseParts_, text);
    return 0;
}

int Version::Parse(const char* text) {
    if (!text || !*text) return -1;
    // A text without '-' never reaches ParseRelease, so older release parts would otherwise take
    // part in Compare.
    releaseParts_.clear();
    const std::string copy(text);
    // "2.0-rc-3" gives version "2.0-rc" and release "3". A trailing '-' leaves an empty release:
    // the result is -1, with the version parts already replaced.
    const size_t dash = copy.rfind('-');
    if (dash == std::string::npos) return ParseVersion(copy.c_str());
    const std::string version = copy.substr(0, dash);
    const std::string release = copy.substr(dash + 1);
    const int result = ParseVersion(version.c_str());
    if (result != 0) return result;
    return ParseRelease(release.c_str());
}

// A part with a leading zero counts as text: "0" and "05" both lose to "1", and "05" against "rc"
// goes to strcmp.
int Version::ComparePart(const std::string& a, const std::string& b) const {
    const bool aNumeric = !a.empty() && a[0] >= '1' && a[0] <= '9';
    const bool bNumeric = !b.empty() && b[0] >= '1' && b[0] <= '9';
    if (aNumeric != bNumeric) return aNumeric ? 1 : -1;
    if (!aNumeric) return strcmp(a.c_str(), b.c_str());
    // Not converted to a 32-bit integer, which overflows past
    // nine or ten digits: the leading digit runs (what strtol would read) have
    // no leading zeros, so the longer run is the larger number and runs of
    // equal length compare as text.
    const size_t aLength = DigitRun(a);
    const size_t bLength = DigitRun(b);
    if (aLength != bLength) return aLength < bLength ? -1 : 1;
    const int order = a.compare(0, aLength, b, 0, bLength);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

int Version::CompareEpoch(const Version& other) const {
    if (!hasEpoch_ && !other.hasEpoch_) return 0;
    if (!hasEpoch_) return -1;
    if (!other.hasEpoch_) return 1;
    if (epoch_ < other.epoch_) return -1;
    return epoch_ > other.epoch_ ? 1 : 0;
}

// Skips equal pairs, then lets the pair at k decide. With count 2, 1.2.3 against 1.2.9 stops at k
// = 1 and returns 0 for "2" and "2". The limit is computed as signed, so count 0 gives -1 and
// stops at the first pair, as count 1 does.
int Version::CompareParts(const PartList& mine, const PartList& theirs, int count) const {
    size_t k = 0;
    while ((count < 0 || static_cast<long>(k) < static_cast<long>(count) - 1) &&
           k < mine.size() && k < theirs.size()) {
        if (ComparePart(mine[k], theirs[k]) != 0) break;
        ++k;
    }
    const bool haveMine = k < mine.size();
    const bool haveTheirs = k < theirs.size();
    // So 1.2 is less than 1.2.1, and two empty lists are equal.
    if (!haveMine) return haveTheirs ? -1 : 0;
    if (!haveTheirs) return 1;
    return ComparePart(mine[k], theirs[k]);
}

int Version::CompareVersion(const Version& other, int count) const {
    return CompareParts(versionParts_, other.versionParts_, count);
}

int Version::CompareRelease(const Version& other, int count) const {
    return CompareParts(releaseParts_, other.releaseParts_, count);
}

int Version::Compare(const Version& other, bool useEpoch, int versionCount,
                     int releaseCount) const {
    if (useEpoch) {
        const int result = CompareEpoch(other);
        if (result != 0) return result;
    }
    // Tested here because CompareParts takes 0 as the first part, not as no part.
    if (versionCount != 0) {
        const int result = CompareVersion(other, versionCount);
        if (result != 0) return result;
    }
    if (releaseCount != 0) return CompareRelease(other, releaseCount);
    return 0;
}

const std::string* Version::GetVersionPart(size_t i) const {
    return i < versionParts_.size() ? &versionParts_[i] : nullptr;
}

const std::string* Version::GetReleasePart(size_t i) const {
    return i < releaseParts_.size() ? &releaseParts_[i] : nullptr;
}

void Version::Dump(FILE* file) const {
    if (versionParts_.empty()) {
        fprintf(file, "[ --- empty version data --- ]");
        return;
    }
    // Printed as signed, so an epoch read as -1 shows as -1, where operator<< writes the wrapped
    // unsigned number.
    if (hasEpoch_) fprintf(file, "[%ld] : ", static_cast<long>(epoch_));
    DumpParts(file, versionParts_);
    if (!releaseParts_.empty()) {
        fprintf(file, " [ --- ] ");
        DumpParts(file, releaseParts_);
    }
}

std::ostream& operator<<(std::ostream& out, const Version& version) {
    if (version.hasEpoch_) out << version.epoch_ << ':';
    JoinParts(out, version.versionParts_);
    if (!version.releaseParts_.empty()) {
        out << '-';
        JoinParts(out, version.releaseParts_);
    }
    return out;
}

}  // namespace orlax
