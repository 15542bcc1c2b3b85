// Picks and creates the transport for a storage string.
#pragma once

#include "repository-transport/transport/transport.h"

#include <string>

namespace orlax {

// A new transport, owned by the caller: the FTP transport when storage
// begins with "ftp://", "ftps://" or "sftp://" (any letter case), the local
// transport for everything else, with a leading "local:" removed.  The
// storage string carries no password; credentials follow through
// tRepositoryTransport::InitCredentials.
tRepositoryTransport* GetRepositoryTransport(const std::string& storage);

} // namespace orlax
