#include "commons/creation_date.h"

namespace orlax {

std::string CreationDateMixin::GetCreationDate() const {
    if (!text_.empty()) return text_;
    if (time_ == 0) return "";
    // tzset first so a changed TZ is seen, as localtime() would see it.
    tzset();
    struct tm local;
    if (!localtime_r(&time_, &local)) return "";
    char buffer[16];
    if (strftime(buffer, sizeof(buffer), "%y%m%d%H%M", &local) == 0) return "";
    return buffer;
}

}  // namespace orlax
