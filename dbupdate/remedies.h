#ifndef REMEDIES_H
#define REMEDIES_H

#include <QtCore/QString>

// What to do when a copy of fileName could not be written into directory,
// fitted to the cause: errorNumber is the system's errno of the failure
// (0 when unknown), sqliteCode SQLite's primary result code (0 when none).
// Free room is asked for only when the disk or a limit is full.
QString backupRemedy(const QString &fileName, const QString &directory, int sqliteCode, int errorNumber);

// The errno that explains why this user cannot create files in directory
// (or in its nearest existing parent, when it does not exist yet): EACCES,
// EROFS, ENOTDIR...; 0 when it looks writable.
int directoryProblem(const QString &directory);

#endif // REMEDIES_H
