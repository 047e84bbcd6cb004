#include "fileops.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace fileops {

namespace {

// The last Windows error a call here failed with, and the errno value it
// became: errorText() words that errno value with Windows's own text.
thread_local DWORD lastError = 0;
thread_local int lastErrno = 0;

std::wstring wide(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

int errnoOf(DWORD error)
{
    switch (error) {
    case ERROR_SUCCESS:
        return 0;
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_INVALID_DRIVE: case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_ACCESS_DENIED: case ERROR_PRIVILEGE_NOT_HELD: case ERROR_INVALID_OWNER: case ERROR_CANT_ACCESS_FILE:
        return EACCES;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_DISK_FULL: case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
        return EFBIG;
    case ERROR_FILE_EXISTS: case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_SHARING_VIOLATION: case ERROR_LOCK_VIOLATION: case ERROR_USER_MAPPED_FILE:
        return EBUSY;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_NOT_SUPPORTED: case ERROR_INVALID_FUNCTION:
        return ENOSYS;
    default:
        return EIO;
    }
}

// Notes the calling thread's Windows error and sets errno from it; false.
bool failed()
{
    lastError = ::GetLastError();
    lastErrno = errnoOf(lastError);
    errno = lastErrno;
    return false;
}

// A handle to path with the given access, shared with every other opener;
// folders too. INVALID_HANDLE_VALUE (and errno set) when it cannot be had.
HANDLE openShared(const QString &path, DWORD access, DWORD flags = 0)
{
    const HANDLE handle = ::CreateFileW(wide(path).c_str(), access,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        failed();
    return handle;
}

// The root of the volume that holds path ("C:\\"), for the calls that ask
// about a volume.
std::wstring volumeRoot(const QString &path)
{
    wchar_t root[MAX_PATH + 1] = {};
    const std::wstring name = wide(QFileInfo(path).absoluteFilePath());
    if (!::GetVolumePathNameW(name.c_str(), root, MAX_PATH))
        return std::wstring();
    return root;
}

} // namespace

QByteArray sqliteName(const QString &path)
{
    return path.toUtf8();
}

int openForReading(const QString &path)
{
    return ::_wopen(wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int createNew(const QString &path, bool)
{
    return ::_wopen(wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
}

qint64 read(int fd, char *data, qint64 size)
{
    return ::_read(fd, data, unsigned(qMin<qint64>(size, 1 << 30)));
}

qint64 write(int fd, const char *data, qint64 size)
{
    return ::_write(fd, data, unsigned(qMin<qint64>(size, 1 << 30)));
}

bool close(int fd)
{
    return ::_close(fd) == 0;
}

bool syncDescriptor(int fd)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    return ::FlushFileBuffers(handle) ? true : failed();
}

bool syncFile(const QString &path)
{
    const HANDLE handle = openShared(path, GENERIC_WRITE);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = ::FlushFileBuffers(handle) ? true : failed();
    ::CloseHandle(handle);
    return ok;
}

bool syncFolder(const QString &folder)
{
    // NTFS writes a change of a folder's names to its log before the call
    // that made it returns when asked to (MOVEFILE_WRITE_THROUGH, which
    // rename() asks for); a folder needs no flush of its own. Only that it
    // is still there is checked.
    const DWORD attributes = ::GetFileAttributesW(wide(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return failed();
    return true;
}

bool rename(const QString &from, const QString &to)
{
    return ::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
        ? true
        : failed();
}

bool hardLink(const QString &existing, const QString &link)
{
    return ::CreateHardLinkW(wide(link).c_str(), wide(existing).c_str(), nullptr) ? true : failed();
}

bool remove(const QString &path)
{
    const std::wstring name = wide(path);
    if (::DeleteFileW(name.c_str()))
        return true;
    // A read-only file is removed as the POSIX call removes it: the folder,
    // not the file, decides.
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (::GetLastError() == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES
        && (attributes & FILE_ATTRIBUTE_READONLY)
        && ::SetFileAttributesW(name.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY))) {
        if (::DeleteFileW(name.c_str()))
            return true;
        ::SetFileAttributesW(name.c_str(), attributes);
    }
    return failed();
}

bool exists(const QString &path)
{
    return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool sameFile(const QString &first, const QString &second)
{
    BY_HANDLE_FILE_INFORMATION info[2] = {};
    const QString paths[2] = {first, second};
    for (int i = 0; i < 2; ++i) {
        const HANDLE handle = openShared(paths[i], 0);
        if (handle == INVALID_HANDLE_VALUE)
            return false;
        const bool ok = ::GetFileInformationByHandle(handle, &info[i]);
        ::CloseHandle(handle);
        if (!ok)
            return failed();
    }
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber
        && info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
}

namespace {

// The file system's name ("NTFS", "FAT32"...) of the volume that holds
// path, asked through a handle of path itself (asking the volume's device
// needs rights a user may not have).
QString fileSystemOf(const QString &path, DWORD *flags = nullptr)
{
    const HANDLE handle = openShared(path, 0);
    if (handle == INVALID_HANDLE_VALUE)
        return QString();
    wchar_t name[MAX_PATH + 1] = {};
    DWORD volumeFlags = 0;
    const bool ok = ::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &volumeFlags, name, MAX_PATH);
    ::CloseHandle(handle);
    if (flags)
        *flags = ok ? volumeFlags : 0;
    return ok ? QString::fromWCharArray(name) : QString();
}

} // namespace

int writeAccess(const QString &path)
{
    DWORD volumeFlags = 0;
    fileSystemOf(path, &volumeFlags);
    if (volumeFlags & FILE_READ_ONLY_VOLUME)
        return EROFS;
    const QFileInfo info(path);
    if (info.isFile() && (::GetFileAttributesW(wide(path).c_str()) & FILE_ATTRIBUTE_READONLY))
        return EACCES;
    // Opening for the right to write (a file's data, or new entries of a
    // folder) is checked against the access list and changes nothing.
    const HANDLE handle = openShared(path, info.isDir() ? FILE_ADD_FILE : FILE_WRITE_DATA);
    if (handle == INVALID_HANDLE_VALUE)
        return lastError == ERROR_SHARING_VIOLATION ? 0 : lastErrno;
    ::CloseHandle(handle);
    return 0;
}

bool diskSpace(const QString &path, quint64 *disk, qint64 *freeBytes)
{
    ULARGE_INTEGER available = {};
    const std::wstring root = volumeRoot(path);
    if (root.empty() || !::GetDiskFreeSpaceExW(wide(path).c_str(), &available, nullptr, nullptr))
        return failed();
    // Each volume is mounted at a root of its own ("C:\\", or a folder).
    *disk = qHash(QString::fromStdWString(root).toLower());
    *freeBytes = qint64(available.QuadPart);
    return true;
}

qint64 fileSizeLimit(const QString &folder, QString *remedy)
{
    // Windows sets no limit per process; FAT file systems hold no file of
    // 4 GiB or more.
    *remedy = QStringLiteral("move the installation to a disk formatted with NTFS");
    const QString name = fileSystemOf(folder);
    if (name.compare(QLatin1String("FAT"), Qt::CaseInsensitive) == 0
        || name.compare(QLatin1String("FAT32"), Qt::CaseInsensitive) == 0)
        return (qint64(1) << 32) - 1;
    return -1;
}

int errnoOfSqlite(int systemError)
{
    return errnoOf(DWORD(systemError));
}

QString errorText(int errorNumber)
{
    if (errorNumber == 0 || errorNumber != lastErrno || lastError == 0)
        return QString::fromLocal8Bit(std::strerror(errorNumber));
    wchar_t *text = nullptr;
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                              | FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, lastError, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString result = length ? QString::fromWCharArray(text, int(length)).trimmed()
                            : QString::fromLocal8Bit(std::strerror(errorNumber));
    ::LocalFree(text);
    if (result.endsWith(QLatin1Char('.')))
        result.chop(1);
    return result;
}

} // namespace fileops
