#include "remedies.h"

#include "fileops.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <sqlite3.h>

#include <cerrno>

namespace remedies {

namespace {

// A full disk, a full quota or a file size limit reached (Windows has no
// EDQUOT: a full quota is a full disk there).
bool isFull(int errorNumber)
{
#ifdef EDQUOT
    if (errorNumber == EDQUOT)
        return true;
#endif
    return errorNumber == ENOSPC || errorNumber == EFBIG;
}

} // namespace

int directoryProblem(const QString &directory)
{
    QString existing = QDir::cleanPath(QDir(directory).absolutePath());
    while (!QFileInfo::exists(existing) && !QFileInfo(existing).isRoot())
        existing = QFileInfo(existing).absolutePath();
    if (!QFileInfo(existing).isDir())
        return ENOTDIR;
    return fileops::writeAccess(existing);
}

QString backupWrite(const QString &fileName, const QString &directory, int sqliteCode, int errorNumber)
{
    const QString another = QStringLiteral("choose another folder with --backup=DIR, and run dbupdate again");
    // SQLite's errno of a failed open is that of its last system call,
    // which need not be the one that failed: the folder itself tells.
    if (sqliteCode == SQLITE_CANTOPEN || sqliteCode == SQLITE_READONLY || sqliteCode == SQLITE_PERM
        || sqliteCode == SQLITE_AUTH) {
        if (const int problem = directoryProblem(directory))
            errorNumber = problem;
    }
    if (isFull(errorNumber) || (errorNumber == 0 && sqliteCode == SQLITE_FULL))
        return QStringLiteral("the disk of %1 (or a size limit) is full: free room for the copy (about the size "
                              "of %2) or %3").arg(directory, fileName, another);
    switch (errorNumber) {
    case EROFS:
        return QStringLiteral("%1 is on a read-only file system: %2").arg(directory, another);
    case EACCES: case EPERM:
        return QStringLiteral("this user may not write in %1: give this user write permission to it, or %2")
            .arg(directory, another);
    case ENOTDIR:
        return QStringLiteral("%1 is not a folder: %2").arg(directory, another);
    default:
        return QStringLiteral("check the disk of %1, or %2").arg(directory, another);
    }
}

QString restoreWrite(int errorNumber, const QString &folder)
{
    if (isFull(errorNumber))
        return QStringLiteral("free room on the disk of %1 (or raise the limit), and run dbupdate --restore again")
            .arg(folder);
    switch (errorNumber) {
    case EROFS:
        return QStringLiteral("%1 is on a read-only file system: mount it writable, and run dbupdate --restore again")
            .arg(folder);
    case EACCES: case EPERM:
        return QStringLiteral("give this user write permission to %1, or run dbupdate --restore as the owner of "
                              "the installation's files").arg(folder);
    default:
        return QStringLiteral("check the disk of %1, and run dbupdate --restore again").arg(folder);
    }
}

QString damagedFile(const QString &file)
{
    // dbupdate only reads qc.db, so --backup never copies it: its copy is
    // the lab's own.
    if (QFileInfo(file).fileName() == QLatin1String("qc.db"))
        return QStringLiteral("restore %1 from the lab's own backup of it (dbupdate --backup makes no copy of "
                              "qc.db, which dbupdate only reads)").arg(file);
    return QStringLiteral("restore it from a backup (dbupdate --restore %1.<stamp>.bak)").arg(file);
}

QString installationFolder()
{
    return QStringLiteral("run dbupdate in the installation's folder (or name it with -C DIR)");
}

} // namespace remedies
