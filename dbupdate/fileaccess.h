#ifndef FILEACCESS_H
#define FILEACCESS_H

#include <QtCore/QString>

#include <memory>

// Who may use a file: the owner, group and mode of a POSIX file; the
// security descriptor (owner, group and access list) of a Windows file.
// dbupdate's copies, restored files and reports get those of the file
// they stand for, so that the workstation can use them as before and
// nobody else can read them.
class FileAccess
{
public:
    FileAccess();
    ~FileAccess();
    FileAccess(const FileAccess &other);
    FileAccess &operator=(const FileAccess &other);

    // Reads who may use path. Returns the system's account of the failure,
    // empty on success.
    QString read(const QString &path);
    bool isValid() const { return bool(m_record); }
    // Whether it was read from an ordinary file (no folder, no device).
    bool isRegularFile() const;

    // Whether this process may give any file any owner (root).
    static bool mayGiveAnyOwner();
    // Whether this user may give a new file this owner.
    bool mayGiveOwner() const;
    // The name of the owner, and "owner:group".
    QString ownerName() const;
    QString ownerAndGroup() const;

    // Give the new file open on fd, named path, the owner and group, and
    // the mode (access list) of the file this was read from; read from a
    // folder, the mode is the one a new file gets in that folder. Each
    // returns the system's account of a failure, empty on success.
    QString giveOwner(int fd, const QString &path) const;
    QString giveMode(int fd, const QString &path) const;
    // For a file with the installation's data that is no copy of a
    // database (a report): the owner and group where they can be given,
    // and at most the reading and writing rights; readable by nobody else
    // where the owner cannot be given. Failures leave the file private.
    void shareLike(int fd, const QString &path) const;

    // "owner nobody:nogroup and mode 0640" and the like.
    QString describe() const;

private:
    struct Record;
    std::shared_ptr<Record> m_record;
};

#endif // FILEACCESS_H
