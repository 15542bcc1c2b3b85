/*
 * Records paths added during a transaction so that a rollback can delete them through the
 * transport. Begin starts the recording; Commit forgets the paths and leaves everything in place,
 * while Rollback deletes them, and both return to Idle so that Begin can run again. Begin, Commit
 * or Rollback in the wrong state raises TransactionError, but a path added outside a transaction
 * is silently ignored.
 */
#include "repository-transport/files_transaction.h"

#include "commons/log_facade.h"
#include "repository-transport/transport.h"

namespace orlax {

namespace {

// One deletion of a rollback: failures are logged and the rollback goes on.
template <class F>
void undoLogged(F undo)
{
    try {
        undo();
    } catch (const ExTraceableBase<ExDefault>& e) {
        // Without a log instance this failure goes unreported.
        if (LogFacade* log = LogFacade::instance())
            log->logException(e);
    } catch (const std::exception& e) {
        logMessage(LevelDebug, e.what());
    }
}

} // namespace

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
    // Files go first, since a directory that still holds them may refuse deletion.
    for (const std::string& file : files)
        undoLogged([&] { transport->Delete(file); });
    files.clear();
    for (const std::string& dir : dirs)
        undoLogged([&] { transport->DeleteDir(dir); });
    dirs.clear();
    state = Idle;
}

} // namespace orlax
