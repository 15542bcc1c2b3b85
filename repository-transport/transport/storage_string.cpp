/*
 * Splits a storage string into its parts once, at construction, and keeps the original text, from
 * which the forms for remote use and display are derived on demand.
 */
#include "repository-transport/transport/storage_string.h"

#include "commons/string_utils.h"

namespace orlax {

StorageString::StorageString(const std::string& text)
    : text(text),
      scheme(GetUrlScheme(text)),
      user(GetUrlUser(text)),
      host(GetUrlHost(text)),
      port(GetUrlPort(text)),
      path(GetUrlPath(text)),
      ambiguous(orlax::HasAmbiguousCredentials(text))
{
    const std::string::size_type separator = text.find("://");
    // Without a '/' the right side is npos, the largest value, so an '@' found after "://" counts;
    // with neither, the comparison is false.
    if (separator != std::string::npos)
        credentials = text.find('@', separator + 3) < text.find('/', separator + 3);
}

std::string StorageString::RemotePath() const { return GetRemoteUrlPath(text); }

std::string StorageString::WithoutCredentials() const
{
    if (!ambiguous)
        return GetUrlWithoutCredentials(text);
    // The mask's reading: everything up to the last '@' after "://" is
    // credentials.
    return scheme + "://" + text.substr(text.rfind('@') + 1);
}

std::string StorageString::Masked() const { return MaskStorageString(text); }

} // namespace orlax
