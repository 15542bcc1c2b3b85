#include "repository-transport/transport_factory.h"

#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "repository-transport/ftp_connection.h"
#include "repository-transport/ftp_transport.h"
#include "repository-transport/local_transport.h"

#include <boost/regex.hpp>

namespace orlax {

tRepositoryTransport* GetRepositoryTransport(const std::string& storage)
{
    logMessage(LevelDebug, "Transport: Get repository transport %1%", tFtpConnection::MaskUrl(storage));
    // Anchored at the start of the whole text: a local path with a line feed
    // followed by "ftp://" stays a local path.
    static const boost::regex ftpScheme("\\A(?:ftp|sftp|ftps)://", boost::regex::perl | boost::regex::icase);
    if (boost::regex_search(storage, ftpScheme))
        return new tRepositoryFtp(storage);
    if (StartsWith(storage, "local:"))
        return new tRepositoryLocal(storage.substr(6));
    return new tRepositoryLocal(storage);
}

} // namespace orlax
