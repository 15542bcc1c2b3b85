/*
 * Builds a repository object around three owned parts and offers the factories that make one.
 * Construction goes from the storage string to a transport with its login, then to the file
 * journal on that transport, and last to the metadata store, which gets the repository itself. The
 * path and URL calls that follow simply forward to the transport. Storage strings pass the
 * ambiguity check before anything is logged or connected.
 */
#include "repository-transport/repository/repository.h"

#include "commons/log_facade.h"
#include "commons/product_paths.h"
#include "commons/string_utils.h"
#include "repository-transport/repository/discovered_manager.h"
#include "repository-transport/repository/files_transaction.h"
#include "repository-transport/transport/local_transport.h"
#include "repository-transport/transport/transport_factory.h"

#include <boost/filesystem/path.hpp>
#include <memory>

namespace orlax {

namespace {

// A storage string whose password cannot be told from its server is refused
// before anything shows it; the message does not repeat it.
void RefuseAmbiguousCredentials(const StorageString& storage)
{
    if (storage.HasAmbiguousCredentials())
        throw RepositoryException(0, XRB_WHERE) %
            "the storage string cannot be parsed: its server part cannot be told from its credentials";
}

} // namespace

tRepository::tRepository(const std::string& storage, const std::string& user, const std::string& password,
                         bool passive)
    : transport(nullptr), transaction(nullptr), discovered(nullptr), errorReports(false)
{
    // A string handed in with "user:password@" is cleaned here as well: the
    // log name and the transport root must never show credentials.  Any
    // other string is kept exactly as given.
    const StorageString parsed(storage);
    RefuseAmbiguousCredentials(parsed);
    const std::string cleanStorage = parsed.HasCredentials() ? parsed.WithoutCredentials() : storage;
    logName = "Repository '" + StorageString(cleanStorage).Masked() + "'";
    logMessage(LevelVerbose, "%1%: Initializing...", logName);

    // The destructor doesn't run when a constructor throws, so local owners hold the transport and
    // journal until the last allocation has succeeded.
    std::unique_ptr<tRepositoryTransport> newTransport(GetRepositoryTransport(cleanStorage));
    newTransport->InitCredentials(user, password, passive, 0);
    std::unique_ptr<tFilesTransaction> newTransaction(new tFilesTransaction(*newTransport));
    // The member transport is still null here, so the metadata store's constructor must not call
    // back into anything that uses it.
    discovered = new DiscoveredManager(*this, logName);
    transport = newTransport.release();
    transaction = newTransaction.release();

    logMessage(LevelVerbose, "%1%: Initialized", logName);
}

tRepository::~tRepository()
{
    // Reverse order of creation: the journal was built on the transport, so the transport goes
    // last.
    delete discovered;
    delete transaction;
    delete transport;
}

void tRepository::EnableErrorReports()
{
    errorReports = true;
}

const std::string& tRepository::GetUrl()
{
    return transport->GetRoot();
}

std::string tRepository::JoinPath(const std::list<std::string>& parts)
{
    // The qualification is needed: the member of the same name hides the free function.
    return orlax::JoinPath(*transport, parts);
}

tRepositoryTransport& tRepository::GetTransport()
{
    return *transport;
}

void tRepository::ReceiveDir(const std::string& path)
{
    transport->ReceiveDir(path);
}

bool tRepository::IsLocal() const
{
    // Also true for a class derived from tRepositoryLocal.
    return dynamic_cast<const tRepositoryLocal*>(transport) != nullptr;
}

tRepository* CreateRepository(const StorageString& storage, const std::string& password, bool passive)
{
    // The constructor sees only the stripped string, so the original has to be checked here.
    RefuseAmbiguousCredentials(storage);
    return new tRepository(storage.WithoutCredentials(), storage.User(), password, passive);
}

tRepository* CreateLocalRepository(const std::string& directory)
{
    return new tRepository(directory, "", "", false);
}

tRepository* CreateDefaultLocalRepository()
{
    return new tRepository(GetDumpDir(), "", "", false);
}

void SetBackupInfoPath(const std::string& descriptor, BackupInfo& info)
{
    // For "a/b/c.xml" the name becomes "c.xml", while fullName keeps the whole path.
    info.name = boost::filesystem::path(descriptor).filename().string();
    info.fullName = descriptor;
}

} // namespace orlax
