/*
 * Records a file's stat() result and gives its owner, group and permission bits to new files
 * through their open descriptors. read() must succeed before giveOwner(), giveMode(), shareLike()
 * or describe() are called, because these use the record without checking it. Copies of a
 * FileAccess share one record, and read() replaces that record rather than changing it. The path
 * arguments go unused here, because fchown and fchmod act on the descriptor.
 */
#include "fileaccess.h"

#include "fileops.h"

#include <QtCore/QFile>

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

struct FileAccess::Record
{
    struct stat info;
};

namespace {

QString userName(uid_t uid)
{
    const passwd *entry = ::getpwuid(uid);
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(uid);
}

QString groupName(gid_t gid)
{
    const group *entry = ::getgrgid(gid);
    return entry ? QString::fromLocal8Bit(entry->gr_name) : QString::number(gid);
}

QString lastError()
{
    return fileops::errorText(errno);
}

} // namespace

FileAccess::FileAccess() = default;
FileAccess::~FileAccess() = default;
FileAccess::FileAccess(const FileAccess &other) = default;
FileAccess &FileAccess::operator=(const FileAccess &other) = default;

QString FileAccess::read(const QString &path)
{
    auto record = std::make_shared<Record>();
    // stat() follows symbolic links, so a link's target is recorded. On failure the old record is
    // dropped, so isValid() turns false.
    if (::stat(QFile::encodeName(path).constData(), &record->info) != 0) {
        m_record.reset();
        return lastError();
    }
    m_record = record;
    return QString();
}

bool FileAccess::isRegularFile() const
{
    return m_record && S_ISREG(m_record->info.st_mode);
}

bool FileAccess::mayGiveAnyOwner()
{
    // Only an effective uid of 0 may chown a file to any owner.
    return ::geteuid() == 0;
}

bool FileAccess::mayGiveOwner() const
{
    // Otherwise the file can only get the owner it already has, which holds when the recorded
    // owner is this process's effective user.
    return mayGiveAnyOwner() || (m_record && m_record->info.st_uid == ::geteuid());
}

QString FileAccess::ownerName() const
{
    return m_record ? userName(m_record->info.st_uid) : QString();
}

QString FileAccess::ownerAndGroup() const
{
    return m_record ? userName(m_record->info.st_uid) + QLatin1Char(':') + groupName(m_record->info.st_gid)
                    : QString();
}

QString FileAccess::giveOwner(int fd, const QString &) const
{
    if (::fchown(fd, m_record->info.st_uid, m_record->info.st_gid) != 0)
        return lastError();
    return QString();
}

QString FileAccess::giveMode(int fd, const QString &) const
{
    // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits.
    mode_t mode = m_record->info.st_mode & 07777;
    if (S_ISDIR(m_record->info.st_mode)) {
        // The umask can only be read by setting it, so it is set to 0 and put back at once. With a
        // mask of 022, a folder's record gives 0666 & ~022 = 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0)
        return lastError();
    return QString();
}

void FileAccess::shareLike(int fd, const QString &) const
{
    mode_t mode = m_record->info.st_mode;
    // When the owner cannot be given, the file keeps this process's group. Others then lose all
    // their rights, so a 0644 source becomes 0640.
    if (::fchown(fd, m_record->info.st_uid, m_record->info.st_gid) != 0)
        mode &= ~mode_t(S_IRWXO);   // another group: at least not readable by others
    // The & 0666 keeps at most the read and write bits. If that fchmod fails, 0600 keeps the file
    // private.
    if (::fchmod(fd, mode & 0666) != 0)
        ::fchmod(fd, 0600);
}

QString FileAccess::describe() const
{
    // The mode is printed in octal, padded to four digits: 0640 prints as 0640 and 04755 as 4755.
    return QStringLiteral("owner %1 and mode %2")
        .arg(ownerAndGroup(), QString::number(m_record->info.st_mode & 07777, 8).rightJustified(4, QLatin1Char('0')));
}
