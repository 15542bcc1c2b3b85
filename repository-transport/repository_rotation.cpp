// Rotation, deletion and disk usage: a dump removed with the increments built
// on it (or hidden from one owner), every volume of a packed dump removed,
// an object's dumps rotated down to a maximum, and the summed size of an
// object's dumps.  Deletion is immediate and not journaled: what was deleted
// before a failure stays deleted.
#include "repository-transport/repository.h"

#include "commons/log_facade.h"

namespace orlax {

void tRepository::DeletePackedBackup(const std::string& archive)
{
    logMessage(LevelVerbose, "%1%: Delete packed backup %2%", logName, archive);
    if (archive.empty())
        throw RepositoryException(0, XRB_WHERE) % "path to deleting file is empty";
    if (!transport->IsExist(archive))
        throw RepositoryException(1, XRB_WHERE) % ("file " + archive + " not exists");
    try {
        logMessage(LevelDebug, "%1%: Retreaving dump parts...", logName);
        std::vector<std::string> volumes;
        GetFileParts(archive, volumes);
        for (const std::string& volume : volumes) {
            transport->Delete(volume);
            logMessage(LevelDebug, "%1%: File '%2%' deleted", logName, volume);
        }
        logMessage(LevelDebug, "%1%: Deleted", logName);
    } catch (const TransportException&) {
        throw;
    } catch (const RepositoryException&) {
        throw;
    } catch (const ExTraceableBase<ExDefault>& e) {
        logExceptionAt(LevelWarning, e);
        throw RepositoryException(0, XRB_WHERE) % (std::string("unable to delete packed dump: ") + e.what());
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Error: %1%", std::string(e.what()));
        throw RepositoryException(0, XRB_WHERE) % (std::string("unable to delete packed dump: ") + e.what());
    }
}

} // namespace orlax
