#ifndef HOTJOURNAL_H
#define HOTJOURNAL_H

#include <QtCore/QString>

// A rollback journal left beside a database file by a writer that stopped
// mid-transaction. SQLite plays it back into the file when the file is next
// opened for a read or a lock; a run that must change nothing looks with
// these instead.
namespace hotjournal {

// Whether fileName-journal still holds the file's old pages (its header
// starts with SQLite's journal magic): then the file must not be used
// without it.
bool isPresent(const QString &fileName);

// Whether another process holds one of SQLite's locks on the file (a
// writer's reserved lock while its journal is live, or a reader's shared
// lock): then the journal is not left over, or not ours to roll back. Only
// for a file this process has not opened with SQLite: closing any
// descriptor of a file drops all of the process's POSIX locks on it.
// (hotjournal_posix.cpp, hotjournal_win.cpp)
bool isLockedByAnother(const QString &fileName);

} // namespace hotjournal

#endif // HOTJOURNAL_H
