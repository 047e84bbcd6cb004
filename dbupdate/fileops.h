#ifndef FILEOPS_H
#define FILEOPS_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

// The file-system calls behind dbupdate's copies, restores and --init, in
// the form each platform needs to keep their promises: a synced file or
// folder survives a power cut, a name passes to another file in one step
// (the old file under it, if any, replaced), and a file can be kept under
// a second name (a hard link). Paths are QStrings; the calls use the
// platform's wide or UTF-8 forms, so names with any characters work. A
// call that fails returns false (or -1) and leaves the cause in errno, as
// the C library does; errorText() words it.
namespace fileops {

// The name to give SQLite's own calls (sqlite3_open_v2): UTF-8 everywhere.
QByteArray sqliteName(const QString &path);

// Opens an existing file for reading; the descriptor, or -1.
int openForReading(const QString &path);
// Creates a new file for writing, readable and writable by its owner only
// (and readable by everyone with othersMayRead, on POSIX systems; a
// Windows file takes the rights its folder gives new files); fails when
// anything has the name. The descriptor, or -1.
int createNew(const QString &path, bool othersMayRead = false);
// read(), write() and close() of such a descriptor.
qint64 read(int fd, char *data, qint64 size);
qint64 write(int fd, const char *data, qint64 size);
bool close(int fd);
// Writes the file's data and size out to the disk.
bool syncDescriptor(int fd);
bool syncFile(const QString &path);
// Makes the names made, renamed and removed in folder durable.
bool syncFolder(const QString &folder);

// Gives the file from the name to, in one step; a file under that name is
// replaced. Durable once it returns where the platform allows (Windows);
// elsewhere syncFolder() makes it so.
bool rename(const QString &from, const QString &to);
// Makes link a second name of the file existing.
bool hardLink(const QString &existing, const QString &link);
// Removes the name path (a file, or a link itself).
bool remove(const QString &path);
// Whether anything has the name path (a link counts, even a broken one).
bool exists(const QString &path);
// Whether the two names are names of one file.
bool sameFile(const QString &first, const QString &second);

// 0 when this user may write the file (or create files in the folder)
// path; else the cause as an errno value: EACCES, EROFS...
int writeAccess(const QString &path);
// The bytes this user may still write to the disk that holds path, and a
// number that tells the disks apart. False when it cannot be read.
bool diskSpace(const QString &path, quint64 *disk, qint64 *freeBytes);
// The largest file that may be written in folder: the process's file size
// limit, or the largest file the file system holds; -1 when none applies.
// *remedy says how to lift it.
qint64 fileSizeLimit(const QString &folder, QString *remedy);

// The errno value for the system's error code that SQLite reports
// (sqlite3_system_errno()), which on Windows is no errno.
int errnoOfSqlite(int systemError);
// Words the cause errorNumber (an errno value), as the system words the
// failure it came from where that is known.
QString errorText(int errorNumber);

} // namespace fileops

#endif // FILEOPS_H
