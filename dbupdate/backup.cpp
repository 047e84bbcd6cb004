#include "backup.h"

#include "fileaccess.h"
#include "fileops.h"
#include "interruption.h"
#include "preflight.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <sqlite3.h>

#include <cerrno>

namespace backup {

namespace {

const QLatin1String partialSuffix(".partial");

// The text of the system's last error; keeps its number in *errorNumber
// (when given) for the remedy.
QString systemError(int *errorNumber = nullptr)
{
    const int number = errno;
    if (errorNumber)
        *errorNumber = number;
    return fileops::errorText(number);
}

// Makes the empty temporary file, readable by its owner only until it
// carries the owner, group and mode of the file it copies.
QString makeTemporary(const QString &temporary, const QString &ownerOf, int *errorNumber = nullptr)
{
    FileAccess original;
    const QString unreadable = original.read(ownerOf);
    if (!unreadable.isEmpty())
        return QStringLiteral("%1: %2").arg(ownerOf, unreadable);
    const int fd = fileops::createNew(temporary);
    if (fd < 0)
        return QStringLiteral("%1 cannot be made: %2").arg(temporary, systemError(errorNumber));
    QString error;
    // Only root may give a file away; another user's copy stays its own.
    // A new file in a folder (--init) belongs to the folder's owner, with
    // the mode a new file gets.
    const QString ownerFailure = original.giveOwner(fd, temporary);
    QString modeFailure;
    if (!ownerFailure.isEmpty() && FileAccess::mayGiveAnyOwner())
        error = QStringLiteral("the owner of %1 cannot be set: %2").arg(temporary, ownerFailure);
    else if (!(modeFailure = original.giveMode(fd, temporary)).isEmpty())
        error = QStringLiteral("the mode of %1 cannot be set: %2").arg(temporary, modeFailure);
    fileops::close(fd);
    return error;
}

QString quickCheck(const QString &path)
{
    sqlite3 *db = nullptr;
    QString verdict;
    // Opened immutable: the copy of a file in WAL mode is in WAL mode too,
    // and an ordinary read-only connection would leave an empty -wal and a
    // -shm beside it that it may not remove. No other program knows the
    // copy yet, so nothing can change it while it is checked.
    const QByteArray uri = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toEncoded() + "?immutable=1";
    if (sqlite3_open_v2(uri.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
        interruption::watch(db);
        sqlite3_stmt *check = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr) == SQLITE_OK
            && sqlite3_step(check) == SQLITE_ROW)
            verdict = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(check, 0)));
        else
            verdict = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_finalize(check);
    } else {
        verdict = QString::fromUtf8(db ? sqlite3_errmsg(db) : "out of memory");
    }
    sqlite3_close(db);
    return verdict == QLatin1String("ok") ? QString()
                                          : QStringLiteral("the copy fails SQLite's check: %1").arg(verdict);
}

// Syncs, checks and renames the finished temporary file to path.
QString complete(const QString &temporary, const QString &path, int *errorNumber = nullptr)
{
    if (!fileops::syncFile(temporary))
        return QStringLiteral("%1 cannot be synced to the disk: %2").arg(temporary, systemError(errorNumber));
    if (interruption::requested())
        return QStringLiteral("interrupted");
    QString error = quickCheck(temporary);
    if (interruption::requested())
        return QStringLiteral("interrupted");
    if (!error.isEmpty())
        return error;
    if (QFileInfo::exists(path))
        return QStringLiteral("%1 exists already").arg(path);
    if (!fileops::rename(temporary, path))
        return QStringLiteral("%1 cannot be renamed to %2: %3").arg(temporary, path, systemError(errorNumber));
    if (!fileops::syncFolder(QFileInfo(path).absolutePath()))
        return QStringLiteral("the folder of %1 cannot be synced to the disk: %2").arg(path, systemError(errorNumber));
    return QString();
}

void removeTemporary(const QString &temporary)
{
    QFile::remove(temporary + QLatin1String("-journal"));
    QFile::remove(temporary);
}

// SQLite's online backup from the driver's own connection, a step at a
// time so that a signal stops it.
QString copyWithBackupApi(sqlite3 *source, const QString &temporary, int *sqliteCode, int *errorNumber)
{
    sqlite3 *target = nullptr;
    int rc = sqlite3_open_v2(fileops::sqliteName(temporary).constData(), &target, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        // The copy is synced and checked before it counts: no journal needed.
        sqlite3_exec(target, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
        if (sqlite3_backup *copy = sqlite3_backup_init(target, "main", source, "main")) {
            do {
                rc = interruption::requested() ? SQLITE_INTERRUPT : sqlite3_backup_step(copy, 1024);
            } while (rc == SQLITE_OK);
            const int finished = sqlite3_backup_finish(copy);
            rc = rc == SQLITE_DONE ? finished : rc;
        } else {
            rc = sqlite3_errcode(target);
        }
    }
    QString error;
    if (rc == SQLITE_INTERRUPT)
        error = QStringLiteral("interrupted");
    else if (rc != SQLITE_OK)
        error = QString::fromUtf8(target ? sqlite3_errmsg(target) : sqlite3_errstr(rc));
    if (rc != SQLITE_OK && rc != SQLITE_INTERRUPT) {
        *sqliteCode = rc & 0xff;
        *errorNumber = target ? fileops::errnoOfSqlite(sqlite3_system_errno(target)) : 0;
    }
    if (sqlite3_close(target) != SQLITE_OK && error.isEmpty())
        error = QStringLiteral("the copy cannot be closed");
    return error;
}

} // namespace

QString stamp()
{
    static const QString runStamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    return runStamp;
}

void removeUnfinished(const QString &directory, const QString &fileName)
{
    const QDir dir(directory);
    const QStringList patterns{fileName + QLatin1String(".*") + partialSuffix,
                               fileName + QLatin1String(".*") + partialSuffix + QLatin1String("-journal")};
    for (const QString &name : dir.entryList(patterns, QDir::Files | QDir::Hidden | QDir::System))
        QFile::remove(dir.filePath(name));
}

QString write(const QSqlDatabase &db, const QString &original, const QString &path, int *sqliteCode,
              int *errorNumber)
{
    int code = 0, number = 0;
    const QString temporary = path + partialSuffix;
    QString error = makeTemporary(temporary, original, &number);
    if (error.isEmpty()) {
        if (sqlite3 *source = preflight::sqliteHandle(db)) {
            error = copyWithBackupApi(source, temporary, &code, &number);
        } else {
            // Another SQLite library behind the driver: let it copy itself.
            QSqlQuery vacuum(db);
            if (!vacuum.exec(QStringLiteral("VACUUM INTO '%1'").arg(QString(temporary).replace(QLatin1Char('\''),
                                                                                                 QLatin1String("''"))))) {
                error = vacuum.lastError().databaseText();
                code = vacuum.lastError().nativeErrorCode().toInt() & 0xff;
            }
        }
    }
    if (error.isEmpty())
        error = complete(temporary, path, &number);
    if (!error.isEmpty())
        removeTemporary(temporary);
    if (sqliteCode)
        *sqliteCode = code;
    if (errorNumber)
        *errorNumber = number;
    return error;
}

QString create(const QString &path, const QByteArray &sql, const QString &ownerOf)
{
    const QString temporary = path + QLatin1Char('.') + stamp() + partialSuffix;
    QString error = makeTemporary(temporary, ownerOf);
    if (error.isEmpty()) {
        sqlite3 *db = nullptr;
        char *message = nullptr;
        const bool opened = sqlite3_open_v2(fileops::sqliteName(temporary).constData(), &db, SQLITE_OPEN_READWRITE,
                                            nullptr) == SQLITE_OK;
        if (opened)
            interruption::watch(db);
        if (!opened || sqlite3_exec(db, "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr) != SQLITE_OK
            || sqlite3_exec(db, sql.constData(), nullptr, nullptr, &message) != SQLITE_OK)
            error = QString::fromUtf8(message ? message : db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_free(message);
        if (sqlite3_close(db) != SQLITE_OK && error.isEmpty())
            error = QStringLiteral("%1 cannot be closed").arg(temporary);
    }
    if (error.isEmpty())
        error = complete(temporary, path);
    if (!error.isEmpty())
        removeTemporary(temporary);
    return error;
}

} // namespace backup
