#include "frontend/commands_node.h"

#include "frontend/repository_options.h"
#include "frontend/result_documents.h"

namespace orlax {

void GetIncrementalBase(tRepository& repository, const std::string& prefix, const std::string& objectType,
                        const std::string& objectName, const std::string& objectGuid, bool structured,
                        const std::string& outputFormat)
{
    BackupInfo base;
    const bool found = FindIncrementalBase(repository, prefix, objectType, objectName, objectGuid, structured, &base);
    if (outputFormat == "dump-info") {
        if (found)
            WriteBackupInfoXml(base);
        return;
    }
    PrintIncrementalBaseLines(base.isIncremental ? base.firstStamp : base.GetCreationDate(), base.GetFullName());
}

void GetDomainDumpsDiscUsage(tRepository& repository, const std::string& domainGuid, const std::string& ownerGuid,
                             bool skipServerDumps)
{
    PrintResultNumber(repository.GetDumpsDiskUsage("domain", domainGuid, ownerGuid, skipServerDumps));
}

// ---- handlers -----------------------------------------------------------------

int RunGetIncrementalBase(const po::variables_map& vm)
{
    for (const char* option : {"dump-prefix", "type", "guid", "output-format", "dump-storage"})
        CheckOption(vm, option);
    CommandRepositories repositories = OpenCommandRepositories("get-incremental-base", vm);
    GetIncrementalBase(*repositories.repository, StringOption(vm, "dump-prefix"), StringOption(vm, "type"),
                       StringOption(vm, "name"), StringOption(vm, "guid"), Present(vm, "storage-structured"),
                       StringOption(vm, "output-format"));
    return 0;
}

int RunGetDomainDumpsDiscUsage(const po::variables_map& vm)
{
    CheckOption(vm, "domain-guid");
    CommandRepositories repositories = OpenCommandRepositories("get-domain-dumps-disc-usage", vm);
    GetDomainDumpsDiscUsage(*repositories.repository, StringOption(vm, "domain-guid"),
                            Present(vm, "owner-guid") ? StringOption(vm, "owner-guid") : std::string(),
                            Present(vm, "skip-server-dumps"));
    return 0;
}

} // namespace orlax
