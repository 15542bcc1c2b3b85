/*
 * Answers read-only questions about dumps and prints the results. The dump list goes through
 * RepositoryCache, which decides whether the local copy is used as it is, refreshed first or
 * bypassed. Content listings go through DumpContentIndex, while the incremental base and the disk
 * usage are asked of the repository directly. The handlers supply defaults for some absent options
 * and return success, so errors reach the caller as exceptions.
 */
#include "frontend/commands_node.h"

#include "commons/exceptions.h"
#include "commons/log_facade.h"
#include "frontend/commands_listing.h"
#include "frontend/exit_codes.h"
#include "frontend/repository_options.h"
#include "frontend/result_documents.h"
#include "repository-transport/content/dump_content_index.h"
#include "repository-transport/repository/repository_cache.h"

// A program error without a tag name of its own.
const char* UnsupportedContentTypeError(bool name)
{
    // With name false this gives the message template, whose %1% receives the rejected type. The
    // types listed here have to match the chain of comparisons in GetDumpContentList, so a new
    // type needs a change in both places.
    return name ? ""
                : "Unsupported content type %1%, use 'mailbox', 'maillist', 'database', 'webcontent', 'site', "
                  "'dnszone', 'certificate', 'subscription', 'customer' or 'reseller'";
}

namespace orlax {

void GetBackupNodeDumpList(tRepository& repository, const std::string& objectType, const std::string& objectGuid,
                           const int& objectId, const std::string& objectName)
{
    logMessage(LevelVerbose, "Try to get backups list from cache");
    RepositoryCache cache(repository);
    // Check gives 2 when the object cannot be cached and 1 when the local copy is stale. Other
    // answers fall to the default and use the local copy without a refresh.
    switch (cache.Check(objectType, objectName)) {
    case 2:
        logMessage(LevelVerbose, "Get backups list from repository");
        // Returns at once after this listing; going on to the code below the switch would print a
        // second list from the cache.
        GetDumpList(repository, objectType, objectGuid, objectId, objectName);
        return;
    case 1:
        logMessage(LevelVerbose, "Sync cache");
        // The false leaves the modification time update off; the sync-cache command can turn it on
        // through its own option. The sync must finish before the listing below, or the old list
        // would be printed.
        cache.Sync(objectType, objectName, false);
        break;
    default:
        break;
    }
    logMessage(LevelVerbose, "Get backups list from cache");
    // Same listing function as in the uncached case, only on the local repository, so both ways
    // print the same form of document. The cache object stays in scope until the listing is done.
    GetDumpList(cache.GetLocalRepository(), objectType, objectGuid, objectId, objectName);
}

void GetDumpContentList(tRepository& repository, const std::string& contentType, const std::string& dumpSpecification,
                        const std::string& objectType, const std::string& objectName, const std::string& objectGuid,
                        const std::string* webContentDir)
{
    // Built before the type is looked at, so a bad dump specification may raise ahead of an
    // unsupported type. The comparisons that follow are exact: "mailbox" is accepted, "Mailbox"
    // raises.
    DumpContentIndex index(repository, dumpSpecification, objectType, objectName, objectGuid);
    if (contentType == "mailbox")
        index.ListMailboxes();
    else if (contentType == "maillist")
        index.ListMailLists();
    else if (contentType == "database")
        index.ListDatabases();
    else if (contentType == "webcontent")
        index.ListWebContent(webContentDir);
    else if (contentType == "site")
        index.ListSites();
    else if (contentType == "dnszone")
        index.ListDnsZones();
    else if (contentType == "certificate")
        index.ListCertificates();
    else if (contentType == "subscription")
        index.ListSubscriptions();
    else if (contentType == "customer")
        index.ListCustomers();
    else if (contentType == "reseller")
        index.ListResellers();
    else
        throw XRB_EXC(UnsupportedContentTypeError) % contentType;
}

void GetIncrementalBase(tRepository& repository, const std::string& prefix, const std::string& objectType,
                        const std::string& objectName, const std::string& objectGuid, bool structured,
                        const std::string& outputFormat)
{
    BackupInfo base;
    // Fills base only when a base exists. The result is kept because the two output formats treat
    // a missing base differently.
    const bool found = FindIncrementalBase(repository, prefix, objectType, objectName, objectGuid, structured, &base);
    if (outputFormat == "dump-info") {
        if (found)
            WriteBackupInfoXml(base);
        // Leaves in both cases, so without a base this format prints nothing rather than falling
        // through to the line format.
        return;
    }
    // For an incremental base the time printed is firstStamp instead of its own creation date; a
    // full one gives its creation date. Without a base, the untouched BackupInfo supplies the
    // values of both lines.
    PrintIncrementalBaseLines(base.isIncremental ? base.firstStamp : base.GetCreationDate(), base.GetFullName());
}

void GetDomainDumpsDiscUsage(tRepository& repository, const std::string& domainGuid, const std::string& ownerGuid,
                             bool skipServerDumps)
{
    // The object type is fixed to "domain"; ownerGuid may be empty, which is what the handler
    // passes when the option is absent.
    PrintResultNumber(repository.GetDumpsDiskUsage("domain", domainGuid, ownerGuid, skipServerDumps));
}

// ---- handlers -----------------------------------------------------------------

int RunGetBackupNodeDumpList(const po::variables_map& vm, CommandRepositories& repositories)
{
    GetBackupNodeDumpList(*repositories.repository, StringOption(vm, "type"), StringOption(vm, "guid"),
                          vm["id"].as<int>(), StringOption(vm, "name"));
    return ExitSuccess;
}

int RunGetDumpContentList(const po::variables_map& vm, CommandRepositories& repositories)
{
    const bool withDir = Present(vm, "web-content-dir");
    // A named variable, because its address is handed on and must stay valid during the call. A
    // null pointer means no narrowing, so an option given with an empty value is still different
    // from an absent one.
    const std::string webContentDir = withDir ? StringOption(vm, "web-content-dir") : std::string();
    GetDumpContentList(*repositories.repository, StringOption(vm, "content-type"),
                       StringOption(vm, "dump-file-specification"), StringOption(vm, "type"),
                       StringOption(vm, "name"), StringOption(vm, "guid"), withDir ? &webContentDir : nullptr);
    return ExitSuccess;
}

int RunGetIncrementalBase(const po::variables_map& vm, CommandRepositories& repositories)
{
    GetIncrementalBase(*repositories.repository, StringOption(vm, "dump-prefix"), StringOption(vm, "type"),
                       StringOption(vm, "name"), StringOption(vm, "guid"), Present(vm, "storage-structured"),
                       StringOption(vm, "output-format"));
    return ExitSuccess;
}

int RunGetDomainDumpsDiscUsage(const po::variables_map& vm, CommandRepositories& repositories)
{
    GetDomainDumpsDiscUsage(*repositories.repository, StringOption(vm, "domain-guid"),
                            Present(vm, "owner-guid") ? StringOption(vm, "owner-guid") : std::string(),
                            Present(vm, "skip-server-dumps"));
    return ExitSuccess;
}

} // namespace orlax
