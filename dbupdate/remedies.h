#ifndef REMEDIES_H
#define REMEDIES_H

#include <QtCore/QString>

// What service staff are told to do, where the same advice serves several
// messages or depends on the cause: each function returns the remedy part
// of a message, which the caller joins to its own account of what went
// wrong. The advice for a failed SQLite statement is in sqlitefailures
// (describe()), the refusals before any file changes in preflight.
namespace remedies {

// What to do when a copy of fileName could not be written into directory
// (--backup), fitted to the cause: errorNumber is the system's errno of the
// failure (0 when unknown), sqliteCode SQLite's primary result code (0 when
// none). Free room is asked for only when the disk or a limit is full.
QString backupWrite(const QString &fileName, const QString &directory, int sqliteCode, int errorNumber);

// What to do when --restore could not write or create a file in folder,
// fitted to the system's errno of the failure.
QString restoreWrite(int errorNumber, const QString &folder);

// How to get a sound copy of a damaged file (or one that is no file of the
// workstation) back.
QString damagedFile(const QString &file);

// What to do when the folder holds no installation (or not a whole one):
// "run dbupdate in the installation's folder (or name it with -C DIR)".
QString installationFolder();

// The errno that explains why this user cannot create files in directory
// (or in its nearest existing parent, when it does not exist yet): EACCES,
// EROFS, ENOTDIR...; 0 when it looks writable.
int directoryProblem(const QString &directory);

} // namespace remedies

#endif // REMEDIES_H
