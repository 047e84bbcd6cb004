/*
 * Maps the fileops calls onto plain POSIX calls, converting paths with QFile::encodeName; SQLite's
 * name is plain UTF-8. Results and errno pass through unchanged. Descriptors are opened with
 * O_CLOEXEC, so child processes do not inherit them.
 */
#include "fileops.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fileops {

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// Opens path only to fsync it. errno from fsync is saved across close(), so the caller sees why
// the sync failed and not close()'s result.
bool syncPath(const QString &path, int flags)
{
    const int fd = ::open(native(path).constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

} // namespace

QByteArray sqliteName(const QString &path)
{
    return path.toUtf8();
}

int openForReading(const QString &path)
{
    return ::open(native(path).constData(), O_RDONLY | O_CLOEXEC);
}

int createNew(const QString &path, bool othersMayRead)
{
    // O_EXCL fails with EEXIST when anything has the name, a symbolic link included. The mode is
    // still reduced by the umask, so 0644 under a umask of 027 gives 0640.
    return ::open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, othersMayRead ? 0644 : 0600);
}

qint64 read(int fd, char *data, qint64 size)
{
    return ::read(fd, data, size_t(size));
}

qint64 write(int fd, const char *data, qint64 size)
{
    return ::write(fd, data, size_t(size));
}

bool close(int fd)
{
    return ::close(fd) == 0;
}

bool syncDescriptor(int fd)
{
    return ::fsync(fd) == 0;
}

bool syncFile(const QString &path)
{
    return syncPath(path, O_RDONLY);
}

bool syncFolder(const QString &folder)
{
    // O_DIRECTORY makes the open fail when folder is not a folder.
    return syncPath(folder, O_RDONLY | O_DIRECTORY);
}

bool rename(const QString &from, const QString &to)
{
    return ::rename(native(from).constData(), native(to).constData()) == 0;
}

bool hardLink(const QString &existing, const QString &link)
{
    return ::link(native(existing).constData(), native(link).constData()) == 0;
}

bool remove(const QString &path)
{
    return ::unlink(native(path).constData()) == 0;
}

bool exists(const QString &path)
{
    struct stat info;
    // lstat() does not follow links, so a broken link counts as existing.
    return ::lstat(native(path).constData(), &info) == 0;
}

bool sameFile(const QString &first, const QString &second)
{
    struct stat a, b;
    return ::stat(native(first).constData(), &a) == 0 && ::stat(native(second).constData(), &b) == 0
        && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int writeAccess(const QString &path)
{
    // Creating entries in a folder needs both write and search permission.
    const int mode = QFileInfo(path).isDir() ? W_OK | X_OK : W_OK;
    return ::access(native(path).constData(), mode) == 0 ? 0 : errno;
}

bool diskSpace(const QString &path, quint64 *disk, qint64 *freeBytes)
{
    struct stat st = {};
    struct statvfs vfs = {};
    // f_bavail counts the blocks left to unprivileged users, in units of f_frsize. For example,
    // 1000 blocks of 4096 bytes give 4,096,000 bytes.
    if (::stat(native(path).constData(), &st) != 0 || ::statvfs(native(path).constData(), &vfs) != 0)
        return false;
    *disk = quint64(st.st_dev);
    *freeBytes = qint64(vfs.f_bavail) * qint64(vfs.f_frsize);
    return true;
}

qint64 fileSizeLimit(const QString &, QString *remedy)
{
    *remedy = QStringLiteral("raise the file size limit (ulimit -f)");
    struct rlimit limit = {};
    // An unreadable or unlimited RLIMIT_FSIZE gives -1. The folder is ignored, as only the
    // process's limit applies.
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    return qint64(limit.rlim_cur);
}

int errnoOfSqlite(int systemError)
{
    // On POSIX systems, SQLite's system error is already an errno value.
    return systemError;
}

QString errorText(int errorNumber)
{
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

} // namespace fileops
