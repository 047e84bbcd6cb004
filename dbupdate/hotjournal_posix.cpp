/*
 * Asks fcntl, without taking a lock, whether another process holds any lock that would block a
 * write lock on the 512 bytes from SQLite's pending byte. A file that cannot be opened counts as
 * unlocked.
 */
#include "hotjournal.h"

#include <QtCore/QFile>

#include <fcntl.h>
#include <unistd.h>

namespace hotjournal {

bool isLockedByAnother(const QString &fileName)
{
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    constexpr off_t pendingByte = 0x40000000;   // SQLite's lock bytes: pending, reserved, shared range
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = pendingByte;
    probe.l_len = 2 + 510;
    const bool locked = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

} // namespace hotjournal
