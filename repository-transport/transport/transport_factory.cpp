#include "repository-transport/transport/transport_factory.h"

#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "repository-transport/transport/ftp_connection.h"
#include "repository-transport/transport/ftp_transport.h"
#include "repository-transport/transport/local_transport.h"

#include <cstring>
#include <strings.h>

namespace orlax {

namespace {

// "ftp://", "ftps://" or "sftp://" in any case at the very start of the text:
// a local path with a line feed followed by "ftp://" stays a local path.
bool HasFtpScheme(const std::string& storage)
{
    for (const char* scheme : {"ftp://", "ftps://", "sftp://"}) {
        if (strncasecmp(storage.c_str(), scheme, std::strlen(scheme)) == 0)
            return true;
    }
    return false;
}

} // namespace

tRepositoryTransport* GetRepositoryTransport(const std::string& storage)
{
    logMessage(LevelDebug, "Transport: Get repository transport %1%", MaskStorageString(storage));
    if (HasFtpScheme(storage))
        return new tRepositoryFtp(storage);
    if (StartsWith(storage, "local:"))
        return new tRepositoryLocal(storage.substr(6));
    return new tRepositoryLocal(storage);
}

} // namespace orlax
