#ifndef BACKUP_H
#define BACKUP_H

#include <QtCore/QString>
#include <QtSql/QSqlDatabase>

// Files that dbupdate writes besides the databases it upgrades: the
// backups, and a database made from the installed schema. Each is written
// under a temporary name (FINAL.partial) in its folder with the owner,
// group and mode of the file it copies, synced to the disk, checked, and
// only then renamed to its final name, and the folder synced: a file under
// the final name is always complete.
namespace backup {

// The stamp all copies of one run share (yyyyMMdd-HHmmss, local time).
QString stamp();
// Removes what an interrupted earlier run left of copies of fileName in
// directory: its FILE.*.partial files and their journals.
void removeUnfinished(const QString &directory, const QString &fileName);
// Copies the database open on db (the file original) to path. Returns an
// empty string, or the cause of the failure; nothing is left under either
// name then, and *sqliteCode and *errorNumber (when given) hold SQLite's
// primary result code and the system's errno of the failure (0 when
// unknown), which choose the remedy.
QString write(const QSqlDatabase &db, const QString &original, const QString &path, int *sqliteCode = nullptr,
              int *errorNumber = nullptr);
// Makes the database path from the SQL statements sql, with the owner,
// group and mode of ownerOf. Returns an empty string or the cause.
QString create(const QString &path, const QByteArray &sql, const QString &ownerOf);

} // namespace backup

#endif // BACKUP_H
