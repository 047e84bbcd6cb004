/*
 * Finds a process holding a database or its WAL open by matching device and inode numbers. It
 * first records those of path and path-wal, then compares them with the target of every descriptor
 * under /proc/<pid>/fd. The first match is named from /proc/<pid>/comm, or "?" when that cannot be
 * read.
 */
#include "fileholders.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QPair>

#include <sys/stat.h>
#include <unistd.h>

namespace fileholders {

QString processHolding(const QString &path)
{
    QList<QPair<dev_t, ino_t>> inodes;
    for (const QString &name : {path, path + QLatin1String("-wal")}) {
        struct stat info;
        if (::stat(QFile::encodeName(name).constData(), &info) == 0)
            inodes << qMakePair(info.st_dev, info.st_ino);
    }
    // Neither the file nor its WAL exists, so nothing can hold them.
    if (inodes.isEmpty())
        return QString();
    const QString self = QString::number(::getpid());
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : processes) {
        // Only numeric entries are processes. This process is skipped so its own descriptors never
        // count.
        if (pid == self || pid.front() < QLatin1Char('0') || pid.front() > QLatin1Char('9'))
            continue;
        const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
        // The fd folder of a process this user may not look into lists nothing, so that process
        // goes unseen.
        const QStringList fds = QDir(fdDir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &fd : fds) {
            struct stat info;
            // stat() on an fd entry follows the link to the open file itself, so a file opened
            // under another name still matches.
            if (::stat(QFile::encodeName(fdDir + QLatin1Char('/') + fd).constData(), &info) != 0)
                continue;
            if (inodes.contains(qMakePair(info.st_dev, info.st_ino))) {
                QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
                const QString name = comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll()).trimmed()
                                                                    : QStringLiteral("?");
                return QStringLiteral("process %1 (%2)").arg(pid, name);
            }
        }
    }
    return QString();
}

} // namespace fileholders
