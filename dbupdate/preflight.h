#ifndef PREFLIGHT_H
#define PREFLIGHT_H

#include <QtCore/QString>
#include <QtSql/QSqlDatabase>

struct sqlite3;

// The checks every file passes before any file of the run is changed: each
// returns an empty string when the file passes, else one sentence naming
// the file, the cause and what to do.
namespace preflight {

// The one wait for other programs' locks that a run allows (5 s in all,
// shared by the files), started with the first file.
void startLockWait();
// Makes the connection wait for a lock only until the run's wait is over,
// and not at all once a signal arrived.
void limitLockWait(const QSqlDatabase &db);

// SQLite's own handle of a connection of Qt's driver, when the driver's
// handle is known to be the same library's ("sqlite3*"); else nullptr.
sqlite3 *sqliteHandle(const QSqlDatabase &db);

enum class Presence { Present, Missing, Unusable };
// Whether fileName is there as a file a database can be: a missing file
// (Missing) gets a sentence of its own; a directory, a broken link or an
// empty file is Unusable.
Presence presence(const QString &fileName, QString *problem);
// That this user may write the file (when it exists) and create the journal
// in its folder.
QString writable(const QString &fileName);
// That the copies can be written to directory (existing or to be made).
QString backupFolder(const QString &directory);
// That the disk of fileName has room for the journal and the growth of the
// upgrade, and the disk of backupDirectory for backupBytes more, counting
// what earlier files of the run already claimed; and that no file grows
// past the file size limit.
QString room(const QString &fileName, qint64 journalBytes, qint64 growthBytes, const QString &backupDirectory,
             qint64 backupBytes);

} // namespace preflight

#endif // PREFLIGHT_H
