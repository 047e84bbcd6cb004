/*
 * Finds which process holds locks on a file by reading the kernel's lock table. It takes the
 * file's device and inode from stat, then credits each lock line with the same device and inode to
 * this process or another one by its pid. Any other holder outranks this process; a failed stat or
 * open, or no matching line, gives Unknown.
 */
#include "lockholder_p.h"

#include <QtCore/QFile>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

LockHolder sqliteLockHolder(const QString &fileName)
{
    struct stat st;
    if (::stat(QFile::encodeName(fileName).constData(), &st) != 0)
        return LockHolder::Unknown;
    FILE *locks = std::fopen("/proc/locks", "re");
    if (!locks)
        return LockHolder::Unknown;
    // Lines like "1: POSIX  ADVISORY  WRITE 1234 fe:00:10953346 1073741824 1073742335";
    // a blocked request ("1: -> POSIX ...") is no holder.
    const pid_t self = ::getpid();
    bool mine = false;
    bool others = false;
    char line[256];
    while (std::fgets(line, sizeof line, locks)) {
        char kind[16], mode[16], access[16];
        long pid = 0;
        unsigned int major = 0, minor = 0;
        unsigned long long inode = 0;
        // A blocked request's "->" shifts the fields, so %ld meets a word, fewer than 7 fields
        // convert and the line is skipped.
        if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &major, &minor,
                        &inode) != 7)
            continue;
        if (inode != (unsigned long long)st.st_ino || major != ::major(st.st_dev) || minor != ::minor(st.st_dev))
            continue;
        if (pid == long(self))
            mine = true;
        else if (pid > 0)
            others = true;
    }
    std::fclose(locks);
    if (others)
        return LockHolder::OtherProgram;
    return mine ? LockHolder::ThisProgram : LockHolder::Unknown;
}
