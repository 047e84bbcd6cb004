#include "restore.h"

#include "interruption.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

const char *const installationFiles[] = {"profile.db", "data.db", "qc.db"};

// One copy to put back and what became of the file it replaces.
struct Restore
{
    QString copy;            // absolute path of the copy
    QString file;            // "profile.db", "data.db" or "qc.db"
    QString filePath;        // absolute path of the file it replaces
    bool fileExists = false;
    struct stat reference {}; // owner, group and mode the restored file gets
    qint64 size = 0;
    int copyVersion = 0;
    int fileVersion = -1;    // -1: not read
    QString temporary;       // the copy beside the file, before it takes the name
    QString replaced;        // where the current file is kept
    QStringList removed;     // stale companions removed
    QStringList keptAside;   // companions still holding content, kept with the replaced file
};

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The remedy that fits a failed write or create in a folder.
QString writeRemedy(int error, const QString &folder)
{
    switch (error) {
    case ENOSPC: case EDQUOT: case EFBIG:
        return QStringLiteral("free room on the disk of %1 (or raise the limit), and run dbupdate --restore again")
            .arg(folder);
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

// Runs statements that return nothing the caller needs.
int execute(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// The first column of the first row of a query as text; empty when none.
QString queryText(sqlite3 *db, const char *sql, int *rc)
{
    sqlite3_stmt *statement = nullptr;
    QString result;
    *rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (*rc == SQLITE_OK) {
        *rc = sqlite3_step(statement);
        if (*rc == SQLITE_ROW) {
            result = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
            *rc = SQLITE_OK;
        } else if (*rc == SQLITE_DONE) {
            *rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(statement);
    return result;
}

// Checks a copy exactly as its bytes are, without locking it or creating
// anything beside it (SQLite's immutable mode): quick_check, at least one
// table, and the schema version (0 without a version table). Returns the
// problem, empty when the copy is sound.
QString checkDatabase(const QString &path, int *version)
{
    const QByteArray uri = "file:" + nativePath(path).toPercentEncoding("/") + "?immutable=1";
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(uri.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    QString problem;
    if (rc == SQLITE_OK) {
        interruption::watch(db);   // a signal stops the check of a large copy
        const QString verdict = queryText(db, "PRAGMA quick_check(5)", &rc);
        if (rc != SQLITE_OK)
            problem = QStringLiteral("SQLite cannot read it (%1)").arg(QString::fromUtf8(sqlite3_errmsg(db)));
        else if (verdict != QLatin1String("ok"))
            problem = QStringLiteral("it fails SQLite's check (%1)").arg(verdict);
        else if (queryText(db, "select count(*) from sqlite_master where type = 'table'", &rc).toInt() == 0)
            problem = QStringLiteral("it holds no tables");
    } else {
        problem = QStringLiteral("SQLite cannot open it (%1)").arg(QString::fromUtf8(sqlite3_errstr(rc)));
    }
    if (problem.isEmpty()) {
        const QString text = queryText(db, "select version from version", &rc);
        *version = rc == SQLITE_OK ? text.toInt() : 0;
    }
    sqlite3_close(db);
    return problem;
}

// Whether the file's header marks it as a WAL-mode database.
bool isWalFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray header = file.read(20);
    return header.size() == 20 && header.startsWith("SQLite format 3") && header.at(18) == 2 && header.at(19) == 2;
}

// A rollback journal whose header still holds SQLite's magic: the pages of
// a transaction that did not finish.
bool isHotJournal(const QString &path)
{
    QFile journal(path);
    if (!journal.open(QIODevice::ReadOnly))
        return false;
    static const char magic[] = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
    return journal.read(8) == QByteArray(magic, 8);
}

// Another process with the file (or its WAL) open, as /proc shows it: the
// application idle between two statements holds no lock, but its
// descriptor. Only processes this user may look into are seen.
QString processHolding(const QString &path)
{
    QList<QPair<dev_t, ino_t>> inodes;
    for (const QString &name : {path, path + QLatin1String("-wal")}) {
        struct stat info;
        if (::stat(nativePath(name).constData(), &info) == 0)
            inodes << qMakePair(info.st_dev, info.st_ino);
    }
    if (inodes.isEmpty())
        return QString();
    const QString self = QString::number(::getpid());
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : processes) {
        if (pid == self || pid.front() < QLatin1Char('0') || pid.front() > QLatin1Char('9'))
            continue;
        const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
        const QStringList fds = QDir(fdDir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &fd : fds) {
            struct stat info;
            if (::stat(nativePath(fdDir + QLatin1Char('/') + fd).constData(), &info) != 0)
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

QString inUseMessage(const QString &path, const QString &who)
{
    return QStringLiteral("%1 is in use: %2; close the workstation application and every other program using "
                          "%1, and run dbupdate --restore again").arg(path, who);
}

QString uncheckedMessage(const QString &path, const QString &sqliteError)
{
    return QStringLiteral("whether another program uses %1 cannot be checked: SQLite cannot lock it for writing "
                          "as this user (%2); close the workstation application and run dbupdate --restore as "
                          "root").arg(path, sqliteError);
}

// Takes the file's exclusive lock without waiting, as SQLite sees it: in
// rollback-journal mode BEGIN EXCLUSIVE fails while any other connection
// reads or writes; in WAL mode the exclusive locking mode fails while any
// other connection has the file open. A hot journal is rolled back on the
// way, as by any program that opens the file. With fold, the WAL's content
// is then checkpointed into the file, so no -wal is needed beside it.
// Returns the reason the file is in use; empty when it is free (or is no
// database SQLite can lock, which a restore may replace all the same).
QString lockProbe(const QString &path, bool fold, int *version)
{
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(nativePath(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    QString busy;
    // A file this user may only read is opened read-only, where SQLite
    // takes no write lock to test with.
    if (rc == SQLITE_OK && sqlite3_db_readonly(db, "main") == 1)
        rc = SQLITE_READONLY;
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, 0);
        // Only a probe: closing the last connection would otherwise write
        // the content of a WAL it found into the file and remove the WAL.
        // (A WAL it made itself is empty and goes on close as usual.)
        if (!fold && QFileInfo::exists(path + QLatin1String("-wal")))
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        const bool wal = isWalFile(path);
        if (wal)
            execute(db, "PRAGMA locking_mode=EXCLUSIVE");
        rc = execute(db, "BEGIN EXCLUSIVE");
        if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) {
            busy = inUseMessage(path, QStringLiteral("another program holds it open (%1)")
                                          .arg(QString::fromUtf8(sqlite3_errmsg(db))));
        } else if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_NOTADB && (rc & 0xff) != SQLITE_CORRUPT) {
            // Read-only for this user, or unreadable: whether another
            // program holds it cannot be told, so it counts as held.
            busy = uncheckedMessage(path, QString::fromUtf8(sqlite3_errmsg(db)));
        } else if (rc == SQLITE_OK) {
            int queryRc = SQLITE_OK;
            const QString text = queryText(db, "select version from version", &queryRc);
            *version = queryRc == SQLITE_OK ? text.toInt() : 0;
            execute(db, "COMMIT");
            if (fold && wal)
                execute(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        }
    } else {
        busy = uncheckedMessage(path, QString::fromUtf8(sqlite3_errstr(rc)));
    }
    sqlite3_close(db);
    return busy;
}

QString inUse(const QString &path, bool fold, int *version)
{
    const QString process = processHolding(path);
    if (!process.isEmpty())
        return inUseMessage(path, QStringLiteral("%1 has it open").arg(process));
    return lockProbe(path, fold, version);
}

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

// A name beside the file that no file has yet: <stem><suffix>, or with -2, -3...
QString freeName(const QString &stem, const QString &suffix)
{
    QString name = stem + suffix;
    for (int n = 2; QFileInfo::exists(name) || QFileInfo(name).isSymLink(); ++n)
        name = stem + QStringLiteral("-%1").arg(n) + suffix;
    return name;
}

bool syncDirectory(const QString &directory)
{
    const int fd = ::open(nativePath(directory).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Copies the bytes of from to a new file to, with the owner, group and mode
// of reference, synced. Returns the problem and what to do; empty on success.
QString copyFile(const QString &from, const QString &to, const struct stat &reference)
{
    const int in = ::open(nativePath(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return QStringLiteral("cannot read %1 (%2): give this user read permission to it").arg(from, systemError(errno));
    const int out = ::open(nativePath(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return QStringLiteral("cannot create %1 (%2): %3")
            .arg(to, systemError(error), writeRemedy(error, QFileInfo(to).absolutePath()));
    }
    QString problem;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        if (interruption::requested()) {
            problem = QStringLiteral("interrupted");
            break;
        }
        const ssize_t got = ::read(in, buffer.data(), size_t(buffer.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            problem = QStringLiteral("reading %1 failed (%2): copy the backup to a sound disk and restore from "
                                     "there").arg(from, systemError(errno));
            break;
        }
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got && problem.isEmpty();) {
            const ssize_t put = ::write(out, buffer.constData() + done, size_t(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0) {
                const int error = errno;
                problem = QStringLiteral("writing %1 failed (%2): %3")
                              .arg(to, systemError(error), writeRemedy(error, QFileInfo(to).absolutePath()));
            } else {
                done += put;
            }
        }
        if (!problem.isEmpty())
            break;
    }
    if (problem.isEmpty() && ::fchown(out, reference.st_uid, reference.st_gid) != 0)
        problem = QStringLiteral("cannot give %1 the owner %2:%3 (%4): run dbupdate --restore as root or as %2")
                      .arg(to, userName(reference.st_uid), groupName(reference.st_gid), systemError(errno));
    if (problem.isEmpty() && ::fchmod(out, reference.st_mode & 07777) != 0)
        problem = QStringLiteral("cannot set the mode of %1 (%2): run dbupdate --restore as the owner of the "
                                 "installation's files").arg(to, systemError(errno));
    if (problem.isEmpty() && ::fsync(out) != 0) {
        const int error = errno;
        problem = QStringLiteral("writing %1 failed (%2): %3")
                      .arg(to, systemError(error), writeRemedy(error, QFileInfo(to).absolutePath()));
    }
    ::close(in);
    if (::close(out) != 0 && problem.isEmpty()) {
        const int error = errno;
        problem = QStringLiteral("writing %1 failed (%2): %3")
                      .arg(to, systemError(error), writeRemedy(error, QFileInfo(to).absolutePath()));
    }
    if (!problem.isEmpty())
        QFile::remove(to);
    return problem;
}

void refuse(const QString &file, const QString &cause)
{
    std::fprintf(stderr, "dbupdate: %s: not restored, and nothing was changed: %s.\n", qUtf8Printable(file),
                 qUtf8Printable(cause));
}

int usageError(const QString &text)
{
    std::fprintf(stderr, "dbupdate: %s\nUsage: dbupdate [-C DIR] [--check] --restore FILE.<stamp>.bak...\n",
                 qUtf8Printable(text));
    return 2;
}

void removeTemporaries(const QList<Restore> &restores)
{
    for (const Restore &r : restores) {
        if (!r.temporary.isEmpty())
            QFile::remove(r.temporary);
    }
}

// SIGINT, SIGTERM or SIGHUP before the switch: the copies made so far are
// removed, every file stays as it was; 128 + the signal's number.
int interrupted(const QList<Restore> &restores)
{
    removeTemporaries(restores);
    for (const Restore &r : restores)
        std::fprintf(stderr, "interrupted: %s left as it was\n", qUtf8Printable(r.file));
    return interruption::exitCode();
}

} // namespace

int restoreInstallation(const QStringList &copies, const QString &stamp, bool dryRun, bool quiet)
{
    if (copies.isEmpty())
        return usageError(QStringLiteral("--restore needs the copies to put back, such as "
                                         "profile.db.20260101-120000.bak"));
    const QDir installation = QDir::current();
    QList<Restore> restores;
    for (const QString &copy : copies) {
        Restore r;
        r.copy = QFileInfo(copy).absoluteFilePath();
        const QString name = QFileInfo(copy).fileName();
        for (const char *file : installationFiles) {
            if (name.startsWith(QLatin1String(file) + QLatin1Char('.')))
                r.file = QLatin1String(file);
        }
        if (r.file.isEmpty())
            return usageError(QStringLiteral("%1: the name of a copy to restore begins with the name of the file it "
                                             "replaces (profile.db., data.db. or qc.db.); give the copy under "
                                             "the name dbupdate --backup gave it").arg(copy));
        r.filePath = installation.absoluteFilePath(r.file);
        for (const Restore &other : std::as_const(restores)) {
            if (other.file == r.file)
                return usageError(QStringLiteral("%1 and %2 would both replace %3: name one copy per file")
                                      .arg(other.copy, r.copy, r.file));
        }
        restores << r;
    }

    // Everything is checked before anything changes.
    qint64 room = 0;
    for (Restore &r : restores) {
        if (interruption::requested())
            return interrupted(restores);
        const QFileInfo copy(r.copy);
        if (!copy.exists()) {
            refuse(r.file, QStringLiteral("the copy %1 does not exist: check its name (ls %2)")
                               .arg(r.copy, copy.absolutePath()));
            return 1;
        }
        if (!copy.isFile() || !copy.isReadable()) {
            refuse(r.file, QStringLiteral("the copy %1 is no file this user can read: give this user read "
                                          "permission to it, or run dbupdate --restore as its owner").arg(r.copy));
            return 1;
        }
        if (isHotJournal(r.copy + QLatin1String("-journal"))
            || QFileInfo(r.copy + QLatin1String("-wal")).size() > 0) {
            refuse(r.file, QStringLiteral("the copy %1 has a journal or WAL file of its own beside it: it was "
                                          "not finished or was changed after it was made; restore from another "
                                          "copy").arg(r.copy));
            return 1;
        }
        const QString problem = checkDatabase(r.copy, &r.copyVersion);
        if (interruption::requested())
            return interrupted(restores);
        if (!problem.isEmpty()) {
            refuse(r.file, QStringLiteral("the copy %1 is no sound database of the workstation: %2; restore from "
                                          "another copy").arg(r.copy, problem));
            return 1;
        }
        if (QFileInfo(r.copy).canonicalFilePath() == QFileInfo(r.filePath).canonicalFilePath()) {
            refuse(r.file, QStringLiteral("%1 is the file itself: name a copy").arg(r.copy));
            return 1;
        }
        // A link would be replaced by the file, and what it points at left
        // as it was: the restore belongs in the folder of the real file.
        if (QFileInfo(r.filePath).isSymLink()) {
            refuse(r.file, QStringLiteral("%1 is a symbolic link to %2: run dbupdate -C %3 --restore with the "
                                          "copy's full path instead")
                               .arg(r.filePath, QFileInfo(r.filePath).symLinkTarget(),
                                    QFileInfo(QFileInfo(r.filePath).symLinkTarget()).absolutePath()));
            return 1;
        }
        r.fileExists = QFileInfo::exists(r.filePath);
        const QString reference = r.fileExists ? r.filePath : r.copy;
        if (::stat(nativePath(reference).constData(), &r.reference) != 0) {
            refuse(r.file, QStringLiteral("cannot read the owner and mode of %1 (%2)").arg(reference, systemError(errno)));
            return 1;
        }
        if (r.fileExists && !S_ISREG(r.reference.st_mode)) {
            refuse(r.file, QStringLiteral("%1 is no regular file: move it away, and run dbupdate --restore again")
                               .arg(r.filePath));
            return 1;
        }
        if (::geteuid() != 0 && r.reference.st_uid != ::geteuid()) {
            refuse(r.file, QStringLiteral("%1 belongs to %2, and only root can give the restored file that "
                                          "owner: run dbupdate --restore as %2 or as root")
                               .arg(reference, userName(r.reference.st_uid)));
            return 1;
        }
        if (r.fileExists) {
            const QString use = inUse(r.filePath, false, &r.fileVersion);
            if (!use.isEmpty()) {
                refuse(r.file, use);
                return 1;
            }
        }
        r.size = copy.size();
        room += r.size;
    }
    const QString folder = installation.absolutePath();
    if (::access(nativePath(folder).constData(), W_OK) != 0) {
        refuse(restores.first().file, QStringLiteral("this user may not create files in %1 (%2): %3")
                                          .arg(folder, systemError(errno), writeRemedy(errno, folder)));
        return 1;
    }
    struct statvfs disk;
    if (::statvfs(nativePath(folder).constData(), &disk) == 0
        && qint64(disk.f_bavail) * qint64(disk.f_frsize) < room + (1 << 20)) {
        refuse(restores.first().file,
               QStringLiteral("the copies need %1 MB in %2, and %3 MB are free: %4")
                   .arg(QString::number((room >> 20) + 1), folder,
                        QString::number(qint64(disk.f_bavail) * qint64(disk.f_frsize) >> 20),
                        writeRemedy(ENOSPC, folder)));
        return 1;
    }

    for (Restore &r : restores) {
        r.replaced = r.fileExists ? freeName(r.filePath + QLatin1Char('.') + stamp, QStringLiteral(".replaced"))
                                  : QString();
    }
    const auto say = [quiet](const QString &line) {
        if (!quiet)
            std::printf("%s\n", qUtf8Printable(line));
    };
    if (dryRun) {
        for (const Restore &r : std::as_const(restores)) {
            say(QStringLiteral("%1: would be restored from %2 (version %3)").arg(r.file, r.copy).arg(r.copyVersion));
            if (r.fileExists)
                say(QStringLiteral("  the file it replaces%1 would be kept as %2")
                        .arg(r.fileVersion >= 0 ? QStringLiteral(" (version %1)").arg(r.fileVersion) : QString(),
                             QFileInfo(r.replaced).fileName()));
        }
        std::fflush(stdout);
        return 0;
    }

    // The copies beside their files under temporary names, checked again as
    // they will be used: still nothing of the installation has changed.
    for (Restore &r : restores) {
        r.temporary = freeName(installation.absoluteFilePath(QLatin1Char('.') + r.file + QLatin1Char('.') + stamp),
                               QStringLiteral(".restoring"));
        const QString problem = copyFile(r.copy, r.temporary, r.reference);
        if (interruption::requested()) {
            if (!problem.isEmpty())
                r.temporary.clear();   // copyFile removed it
            return interrupted(restores);
        }
        if (!problem.isEmpty()) {
            r.temporary.clear();
            removeTemporaries(restores);
            refuse(r.file, problem);
            return 1;
        }
        int version = 0;
        const QString check = checkDatabase(r.temporary, &version);
        if (interruption::requested())
            return interrupted(restores);
        if (!check.isEmpty()) {
            removeTemporaries(restores);
            refuse(r.file, QStringLiteral("the copy made of %1 in %2 fails the check (%3): check the disk of %2")
                               .arg(r.copy, folder, check));
            return 1;
        }
    }

    // Each file once more, now folding its WAL content into it, so that the
    // replaced file is whole without its -wal.
    for (Restore &r : restores) {
        if (!r.fileExists)
            continue;
        const QString use = inUse(r.filePath, true, &r.fileVersion);
        if (!use.isEmpty()) {
            removeTemporaries(restores);
            refuse(r.file, use);
            return 1;
        }
    }

    // The switch: renames only, undone should one fail. Once it began, a
    // signal waits for its end: stopped halfway, a file would be missing.
    if (interruption::requested())
        return interrupted(restores);
    QList<QPair<QString, QString>> renamed;   // from, to
    const auto move = [&renamed](const QString &from, const QString &to) {
        if (::rename(nativePath(from).constData(), nativePath(to).constData()) != 0)
            return false;
        renamed << qMakePair(from, to);
        return true;
    };
    QString failure;
    for (Restore &r : restores) {
        if (r.fileExists && !move(r.filePath, r.replaced)) {
            failure = QStringLiteral("cannot rename %1 to %2 (%3)").arg(r.filePath, r.replaced, systemError(errno));
            break;
        }
        // What is left beside the file belongs to the file just replaced: a
        // WAL or journal that still holds content goes with it (SQLite finds
        // them by its new name); empty ones and the shared-memory index are
        // stale and removed.
        for (const char *suffix : {"-wal", "-journal", "-shm"}) {
            const QString companion = r.filePath + QLatin1String(suffix);
            const QFileInfo info(companion);
            if (!info.exists() && !info.isSymLink())
                continue;
            const bool holdsContent = QLatin1String(suffix) == QLatin1String("-wal")
                ? info.size() > 0 : QLatin1String(suffix) == QLatin1String("-journal") && isHotJournal(companion);
            if (holdsContent && r.fileExists) {
                if (!move(companion, r.replaced + QLatin1String(suffix))) {
                    failure = QStringLiteral("cannot rename %1 (%2)").arg(companion, systemError(errno));
                    break;
                }
                r.keptAside << r.replaced + QLatin1String(suffix);
            } else if (QFile::remove(companion)) {
                r.removed << QFileInfo(companion).fileName();
            } else {
                failure = QStringLiteral("cannot remove the stale %1 (%2)").arg(companion, systemError(errno));
                break;
            }
        }
        if (!failure.isEmpty())
            break;
        if (!move(r.temporary, r.filePath)) {
            failure = QStringLiteral("cannot rename %1 to %2 (%3)").arg(r.temporary, r.filePath, systemError(errno));
            break;
        }
        r.temporary.clear();
    }
    if (!failure.isEmpty()) {
        for (auto it = renamed.crbegin(); it != renamed.crend(); ++it)
            ::rename(nativePath(it->second).constData(), nativePath(it->first).constData());
        removeTemporaries(restores);
        syncDirectory(folder);
        refuse(restores.first().file, QStringLiteral("%1; the files were put back as they were (stale -shm and "
                                                     "empty journals aside): check the folder %2, and run dbupdate "
                                                     "--restore again").arg(failure, folder));
        return 1;
    }
    if (!syncDirectory(folder))
        std::fprintf(stderr, "dbupdate: warning: the folder %s could not be synced (%s): the restore is done, but "
                             "a power failure now could undo it; run sync\n",
                     qUtf8Printable(folder), qUtf8Printable(systemError(errno)));

    for (const Restore &r : std::as_const(restores)) {
        say(QStringLiteral("%1: restored from %2 (version %3)").arg(r.file, r.copy).arg(r.copyVersion));
        if (r.fileExists) {
            say(QStringLiteral("  the file it replaced%1 is kept as %2; to undo: dbupdate --restore %2")
                    .arg(r.fileVersion >= 0 ? QStringLiteral(" (version %1)").arg(r.fileVersion) : QString(),
                         QFileInfo(r.replaced).fileName()));
        } else {
            say(QStringLiteral("  there was no %1 before").arg(r.file));
        }
        if (!r.removed.isEmpty())
            say(QStringLiteral("  removed the stale %1").arg(r.removed.join(QLatin1String(", "))));
        for (const QString &aside : r.keptAside)
            say(QStringLiteral("  kept %1 with the replaced file").arg(QFileInfo(aside).fileName()));
        say(QStringLiteral("  owner %1:%2 and mode %3 %4")
                .arg(userName(r.reference.st_uid), groupName(r.reference.st_gid),
                     QString::number(r.reference.st_mode & 07777, 8).rightJustified(4, QLatin1Char('0')),
                     r.fileExists ? QStringLiteral("kept") : QStringLiteral("taken from the copy")));
    }
    std::fflush(stdout);
    return 0;
}
