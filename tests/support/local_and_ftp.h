// The two kinds of storage a command is run against: a local directory and
// the root of an FTP server on 127.0.0.1 (user "tester", password
// "secret"), each named, as a storage string and by its local root.
#pragma once

#include "tests/support/ftp_server.h"
#include "tests/support/scratch_dir.h"

#include <string>
#include <vector>

namespace xrbtest {

struct NamedStorage {
    std::string name; // "local" or "ftp"
    std::string spec; // the storage string, without a trailing '/'
    std::string root; // where its files lie on this machine
};

class LocalAndFtpStorages {
public:
    std::vector<NamedStorage> all() const
    {
        return {NamedStorage{"local", local.path(), local.path()},
                NamedStorage{"ftp", "ftp://tester@127.0.0.1:" + std::to_string(server.port()), server.root()}};
    }

private:
    ScratchDir local;
    FtpServer server;
};

} // namespace xrbtest
