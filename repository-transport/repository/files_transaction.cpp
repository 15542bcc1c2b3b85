#include "repository-transport/repository/files_transaction.h"

#include "commons/log_facade.h"
#include "repository-transport/transport/transport.h"


namespace orlax {

namespace {

// One deletion of a rollback: failures are logged and the rollback goes on.
template <class F>
void undoLogged(F undo)
{
    try {
        undo();
    } catch (const ExTraceableBase<ExDefault>& e) {
        if (LogFacade* log = LogFacade::instance())
            log->logException(e);
    } catch (const std::exception& e) {
        logMessage(LevelDebug, e.what());
    }
}

} // namespace

// A recorded directory goes only when it is empty again: whatever another
// writer put below it meanwhile (another object's import, a status item
// written straight through the transport) keeps it.
void tFilesTransaction::DeleteDirIfEmpty(const std::string& dir)
{
    if (!transport->DeleteDirIfEmpty(dir))
        logMessage(LevelDebug, "Journal: directory %1% kept", dir);
}

const char* tFilesTransaction::TransactionError(bool name)
{
    return name ? "tFilesTransaction::TransactionError" : "Transaction error: %1%";
}

tFilesTransaction::tFilesTransaction(tRepositoryTransport& transport) : transport(&transport), state(Idle) {}

void tFilesTransaction::AddFile(const std::string& path)
{
    if (IsStarted())
        files.push_back(path);
}

void tFilesTransaction::AddDir(const std::string& path)
{
    if (IsStarted())
        dirs.push_back(path);
}

void tFilesTransaction::Begin()
{
    if (IsStarted())
        throw XRB_EXC(TransactionError) % "transaction already started";
    state = Started;
}

void tFilesTransaction::Commit()
{
    if (!IsStarted())
        throw XRB_EXC(TransactionError) % "transaction not started";
    files.clear();
    dirs.clear();
    state = Idle;
}

void tFilesTransaction::Rollback()
{
    if (!IsStarted())
        throw XRB_EXC(TransactionError) % "transaction not started";
    for (const std::string& file : files)
        undoLogged([&] { transport->Delete(file); });
    files.clear();
    // Deepest first: a directory is recorded after its parent.
    for (auto dir = dirs.rbegin(); dir != dirs.rend(); ++dir)
        undoLogged([&] { DeleteDirIfEmpty(*dir); });
    dirs.clear();
    state = Idle;
}

} // namespace orlax
