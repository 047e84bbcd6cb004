#ifndef RESTORECHECKS_H
#define RESTORECHECKS_H

#include <QtCore/QStringList>

// The checks --restore makes of a copy and of the file it replaces, through
// SQLite itself.
namespace restorechecks {

// Checks a copy exactly as its bytes are, without locking it or creating
// anything beside it (SQLite's immutable mode): quick_check, at least one
// table, the schema version (0 without a version table) and the names of
// its tables. Returns the problem in one line, empty when the copy is
// sound; *detail gets every problem SQLite's check found.
QString checkDatabase(const QString &path, int *version, QStringList *tables = nullptr, QString *detail = nullptr);

// The tables of a file as its bytes are (nothing locked, no journal played
// back); empty when it cannot be read.
QStringList tablesOf(const QString &path);

// Whether another program uses the file: an open descriptor seen in /proc
// (the application idle between two statements holds no lock), or
// another connection's lock, in rollback-journal and WAL mode. Returns the
// sentence that says so and what to do; empty when it is free (or is no
// database SQLite can lock, which a restore may replace all the same).
// Only looking (fold false) never changes the file: beside a journal left
// by a writer that stopped, the lock probe would play the journal back, so
// only the locks are read then, and *hotJournal says so. With fold the lock
// is taken (SQLite plays such a journal back), and the WAL's content is
// checkpointed into the file, so no -wal is needed beside it. *version
// gets the file's version when the probe read it.
QString inUse(const QString &path, bool fold, int *version, bool *hotJournal = nullptr);

} // namespace restorechecks

#endif // RESTORECHECKS_H
