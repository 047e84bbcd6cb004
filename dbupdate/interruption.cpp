#include "interruption.h"

#include <sqlite3.h>

namespace interruption {

namespace {

// Asked by SQLite every few hundred virtual machine steps of a statement;
// non-zero stops the statement with SQLITE_INTERRUPT.
extern "C" int onProgress(void *)
{
    return requested() ? 1 : 0;
}

} // namespace

int exitCode()
{
    return 128 + signalNumber();
}

void watch(sqlite3 *db)
{
    if (db)
        sqlite3_progress_handler(db, 500, onProgress, nullptr);
}

} // namespace interruption
