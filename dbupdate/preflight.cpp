#include "preflight.h"

#include "fileops.h"
#include "interruption.h"
#include "remedies.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlQuery>

#include <sqlite3.h>

#include <cerrno>

namespace preflight {

namespace {

// Total wait in milliseconds, counted from the first startLockWait() call and not from each
// connection.
constexpr int lockWaitMs = 5000;
// Stays Forever until startLockWait() replaces it, so onBusy never gives up on time before the
// wait has started.
QDeadlineTimer lockDeadline(QDeadlineTimer::Forever);
// Keeps the deadline from being reset, so a second file does not get a fresh 5 s.
bool lockWaitStarted = false;

// SQLite's busy handler: sleeps a little and tries again until the run's
// wait is over or a signal arrived.
extern "C" int onBusy(void *, int)
{
    // Returning 0 makes SQLite stop retrying and report the database as busy; a signal ends the
    // wait at once, whatever time is left.
    if (interruption::requested() || lockDeadline.hasExpired())
        return 0;
    // Sleeps for the time left, clamped to 1 to 20 ms: with 3000 ms left it sleeps 20, with 7 ms
    // left it sleeps 7, and with a Forever deadline (remainingTime() is -1) it sleeps 1.
    sqlite3_sleep(int(qMin<qint64>(20, qMax<qint64>(1, lockDeadline.remainingTime()))));
    return 1;
}

// Bytes claimed on each disk (by device) by the files checked so far.
QMap<quint64, qint64> &claimed()
{
    // A function-local static, so the map lives for the whole process and gathers the claims of
    // every room() call. It is keyed by the device number fileops::diskSpace() reports.
    static QMap<quint64, qint64> bytes;
    return bytes;
}

QString megabytes(qint64 bytes)
{
    // One decimal place in mebibytes: 1572864 bytes gives "1.5 MB".
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
}

// Two amounts that are compared in one sentence: in MB, or in bytes where
// MB would show them as the same number.
QPair<QString, QString> amounts(qint64 first, qint64 second)
{
    // Falls back to bytes when rounding hides the difference: 1048576 and 1048600 both show as
    // "1.0 MB", so the sentence gives "1048576 bytes" and "1048600 bytes".
    if (megabytes(first) != megabytes(second))
        return {megabytes(first), megabytes(second)};
    return {QStringLiteral("%1 bytes").arg(first), QStringLiteral("%1 bytes").arg(second)};
}

QString existingAncestor(const QString &directory)
{
    // Climbs parent by parent to the nearest folder that exists: for /a/b/c where only /a exists,
    // it returns /a. The root ends the climb even if it does not exist.
    QFileInfo info(QDir::cleanPath(QDir(directory).absolutePath()));
    while (!info.exists() && !info.isRoot())
        info = QFileInfo(info.absolutePath());
    return info.absoluteFilePath();
}

} // namespace

void startLockWait()
{
    // Only the first call sets the deadline. Later files of the run share what is left of the same
    // 5 s.
    if (!lockWaitStarted) {
        lockWaitStarted = true;
        lockDeadline = QDeadlineTimer(lockWaitMs);
    }
}

void limitLockWait(const QSqlDatabase &db)
{
    startLockWait();
    if (sqlite3 *handle = sqliteHandle(db)) {
        sqlite3_busy_handler(handle, onBusy, nullptr);
    } else {
        QSqlQuery query(db);
        query.exec(QStringLiteral("PRAGMA busy_timeout=%1").arg(qMax<qint64>(0, lockDeadline.remainingTime())));
    }
}

sqlite3 *sqliteHandle(const QSqlDatabase &db)
{
    // The driver exposes its connection as a QVariant. Its type name is checked so that the value
    // is only read as a pointer when it really holds a sqlite3*.
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    // constData() points at the stored sqlite3*, so it is read as a pointer to that pointer.
    return *static_cast<sqlite3 *const *>(handle.constData());
}

Presence presence(const QString &fileName, QString *problem)
{
    const QFileInfo info(fileName);
    // The remedy shared by the missing-file case and the not-a-file case.
    const QString remedy = remedies::installationFolder()
        + QLatin1String("; dbupdate --init makes a new installation in an empty folder");
    // A broken link: isSymLink() looks at the link itself, while exists() follows it to a target
    // that is not there.
    if (info.isSymLink() && !info.exists()) {
        *problem = QStringLiteral("%1 is a link to %2, which does not exist: restore the file the link names, "
                                  "or replace the link by the file, and run dbupdate again")
                       .arg(fileName, info.symLinkTarget());
        return Presence::Unusable;
    }
    if (!info.exists()) {
        // A name in other letter case: Linux tells them apart, the
        // workstation needs the lower-case names.
        QString other;
        // Lists the parent folder, hidden and system entries included. If several names differ
        // from the wanted one only in case, the last one listed is named.
        const QStringList entries = info.absoluteDir().entryList(QDir::AllEntries | QDir::Hidden | QDir::System);
        for (const QString &entry : entries) {
            if (entry.compare(info.fileName(), Qt::CaseInsensitive) == 0)
                other = entry;
        }
        if (!other.isEmpty())
            *problem = QStringLiteral("%1 does not exist, but %2 does: the workstation's files are named in lower "
                                      "case; rename %2 to %1, and run dbupdate again").arg(fileName, other);
        else
            *problem = QStringLiteral("%1 does not exist, so this folder holds no installation of the workstation: "
                                      "%2").arg(fileName, remedy);
        return Presence::Missing;
    }
    if (!info.isFile()) {
        *problem = QStringLiteral("%1 is not a file (a folder or a device): this folder holds no installation of "
                                  "the workstation; %2").arg(fileName, remedy);
        return Presence::Unusable;
    }
    // A zero-byte file passes the earlier tests, but it holds no database.
    if (info.size() == 0) {
        *problem = QStringLiteral("%1 is empty (0 bytes): it holds no data of the workstation; restore it from a "
                                  "backup, and run dbupdate again").arg(fileName);
        return Presence::Unusable;
    }
    // Clears the sentence so the caller can rely on it being empty when Present is returned.
    problem->clear();
    return Presence::Present;
}

QString writable(const QString &fileName)
{
    const QFileInfo info(fileName);
    // A file that does not exist yet gives 0 here, so only its folder is checked below.
    int problem = info.exists() ? fileops::writeAccess(fileName) : 0;
    if (problem != 0) {
        // EROFS gets its own advice, because changing permissions cannot help on a read-only
        // mount.
        if (problem == EROFS)
            return QStringLiteral("%1 is on a read-only disk: mount it writable, and run dbupdate again").arg(fileName);
        return QStringLiteral("%1 is read-only for this user: give this user write permission to %1, or run "
                              "dbupdate as its owner").arg(fileName);
    }
    // The journal is made beside the file the name leads to.
    const QString folder = info.exists() ? QFileInfo(info.canonicalFilePath()).absolutePath() : info.absolutePath();
    problem = fileops::writeAccess(folder);
    if (problem != 0) {
        if (problem == EROFS)
            return QStringLiteral("%1 is on a read-only disk: mount it writable, and run dbupdate again").arg(fileName);
        return QStringLiteral("the folder %2 does not let this user create the journal %1-journal beside %1: "
                              "give this user write permission to the folder, and run dbupdate again")
            .arg(fileName, folder);
    }
    return QString();
}

QString backupFolder(const QString &directory)
{
    const QFileInfo info(directory);
    // Only an existing path that is not a folder is refused here; a path that does not exist yet
    // is checked through its nearest existing ancestor.
    if (info.exists() && !info.isDir())
        return QStringLiteral("the backup folder %1 is not a folder: name a folder with --backup=DIR, and run "
                              "dbupdate again").arg(directory);
    // The folder will be created inside its nearest existing ancestor, so that ancestor's type and
    // write access decide.
    const QString folder = existingAncestor(directory);
    // For example, the backup path /x/f/new where /x/f is a plain file: the ancestor found is
    // /x/f, which cannot hold a new folder.
    if (!QFileInfo(folder).isDir())
        return QStringLiteral("the backup folder %1 cannot be made, %2 is not a folder: name another folder with "
                              "--backup=DIR, and run dbupdate again").arg(directory, folder);
    // A nonzero errno from the access test is turned into text for the sentence.
    if (const int problem = fileops::writeAccess(folder))
        return QStringLiteral("this user may not write in the backup folder %1 (%2): give this user write "
                              "permission to it or name another folder with --backup=DIR, and run dbupdate again")
            .arg(directory, fileops::errorText(problem));
    return QString();
}

QString room(const QString &fileName, qint64 journalBytes, qint64 growthBytes, const QString &backupDirectory,
             qint64 backupBytes)
{
    // A file-size limit (ulimit -f, or the file system's own) stops each
    // file (the database, its journal, a copy) from growing past it.
    const qint64 largest = qMax(qMax(QFileInfo(fileName).size() + growthBytes, journalBytes), backupBytes);
    QString raise;
    // A negative limit is treated as no limit. Example: a 100 MB database growing by 10 MB, a 30
    // MB journal and a 100 MB backup make 110 MB the largest file, so a 100 MB limit refuses the
    // run.
    const qint64 limit = fileops::fileSizeLimit(QFileInfo(fileName).absolutePath(), &raise);
    if (limit >= 0 && limit < largest)
        return QStringLiteral("%1 would grow past the file size limit of %2 during the upgrade (a file of it "
                              "needs up to %3): %4, and run dbupdate again")
            .arg(fileName, amounts(limit, largest).first, amounts(limit, largest).second, raise);
    // What the database's own disk must hold during the upgrade.
    const qint64 bytes = journalBytes + growthBytes;

    struct Need { QString folder; qint64 bytes; bool claim; };
    const QString folder = QFileInfo(QFileInfo(fileName).canonicalFilePath()).absolutePath();
    // The database's need is checked but not kept; the backup's need is checked and then claimed
    // for the rest of the run.
    const Need needs[] = {{folder, bytes, false},
                          {backupBytes > 0 ? existingAncestor(backupDirectory) : QString(), backupBytes, true}};
    // Sums this call's needs per disk, so a database and backups on one device are counted
    // together. For example, 40 MB of journal and growth plus a 100 MB backup on a disk with 120
    // MB free and nothing claimed: the first need totals 40 and passes, the second totals 140 and
    // is refused.
    QMap<quint64, qint64> wanted;
    for (const Need &need : needs) {
        if (need.folder.isEmpty() || need.bytes <= 0)
            continue;
        quint64 disk = 0;
        qint64 free = 0;
        // When the free space cannot be read, that need is skipped rather than refused.
        if (!fileops::diskSpace(need.folder, &disk, &free))
            continue;
        wanted[disk] += need.bytes;
        // Adds what earlier files of the run claimed on the same device.
        const qint64 total = wanted[disk] + claimed().value(disk);
        if (total > free)
            return QStringLiteral("the disk of %1 has %2 free, and the upgrade of %3 needs about %4 (its journal "
                                  "and growth%5): free space on the disk (or raise the limit)%6, and run dbupdate "
                                  "again")
                .arg(need.folder, amounts(free, total).first, fileName, amounts(free, total).second,
                     backupBytes > 0 ? QStringLiteral(" and the backups") : QString(),
                     backupBytes > 0 ? QStringLiteral(" or put the backups on another disk with --backup=DIR")
                                     : QString());
    }
    // The backups stay until the end of the run; a journal goes with its file.
    for (const Need &need : needs) {
        // Claims are made only after every need has passed, so a refused file claims nothing.
        quint64 disk = 0;
        qint64 free = 0;
        if (need.claim && need.bytes > 0 && fileops::diskSpace(need.folder, &disk, &free))
            claimed()[disk] += need.bytes;
    }
    return QString();
}

} // namespace preflight
