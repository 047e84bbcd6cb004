#include "restorechecks.h"

#include "fileholders.h"
#include "fileops.h"
#include "hotjournal.h"
#include "interruption.h"
#include "sqlitefailures.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <sqlite3.h>

namespace restorechecks {

namespace {

// An URI that opens path exactly as its bytes are: nothing locked, no
// journal played back, nothing created beside it.
QByteArray immutableUri(const QString &path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    // "file:/C:/..." on Windows, where an absolute path starts with a drive.
    const QString slash = absolute.startsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/");
    return "file:" + (slash + absolute).toUtf8().toPercentEncoding("/") + "?immutable=1";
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

QStringList tableNames(sqlite3 *db)
{
    QStringList names;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, "select name from sqlite_master where type = 'table'", -1, &statement, nullptr)
        == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW)
            names << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    return names;
}

// Checks a copy exactly as its bytes are, without locking it or creating
// anything beside it (SQLite's immutable mode): quick_check, at least one
// table, the schema version (0 without a version table) and the names of
// its tables. Returns the problem, empty when the copy is sound; *detail
// gets every problem SQLite's check found.
} // namespace

QString checkDatabase(const QString &path, int *version, QStringList *tables, QString *detail)
{
    const QByteArray uri = immutableUri(path);
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(uri.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    QString problem;
    if (rc == SQLITE_OK) {
        interruption::watch(db);   // a signal stops the check of a large copy
        const QStringList problems = sqlitefailures::checkProblems({queryText(db, "PRAGMA quick_check(5)", &rc)});
        if (rc != SQLITE_OK) {
            problem = QStringLiteral("SQLite cannot read it (%1)").arg(QString::fromUtf8(sqlite3_errmsg(db)));
        } else if (!problems.isEmpty()) {
            // One line with the first problem; all of them on the next.
            problem = QStringLiteral("it fails SQLite's check (%1)").arg(sqlitefailures::problemSummary(problems));
            if (detail)
                *detail = problems.join(QLatin1String("; "));
        }
        else if (queryText(db, "select count(*) from sqlite_master where type = 'table'", &rc).toInt() == 0)
            problem = QStringLiteral("it holds no tables");
    } else {
        problem = QStringLiteral("SQLite cannot open it (%1)").arg(QString::fromUtf8(sqlite3_errstr(rc)));
    }
    if (problem.isEmpty()) {
        const QString text = queryText(db, "select version from version", &rc);
        *version = rc == SQLITE_OK ? text.toInt() : 0;
        if (tables)
            *tables = tableNames(db);
    }
    sqlite3_close(db);
    return problem;
}

// The tables of a file as its bytes are (SQLite's immutable mode: nothing
// locked, no journal played back); empty when it cannot be read.
QStringList tablesOf(const QString &path)
{
    const QByteArray uri = immutableUri(path);
    sqlite3 *db = nullptr;
    QStringList tables;
    if (sqlite3_open_v2(uri.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK)
        tables = tableNames(db);
    sqlite3_close(db);
    return tables;
}

namespace {

// Whether the file's header marks it as a WAL-mode database.
bool isWalFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray header = file.read(20);
    return header.size() == 20 && header.startsWith("SQLite format 3") && header.at(18) == 2 && header.at(19) == 2;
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
    int rc = sqlite3_open_v2(fileops::sqliteName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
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

} // namespace

// Whether another program uses the file. Only looking (fold false) never
// changes it: beside a journal left by a writer that stopped, the lock
// probe would play the journal back, so only the locks are read then, and
// *hotJournal says so. Folding takes the lock and lets SQLite play it back.
QString inUse(const QString &path, bool fold, int *version, bool *hotJournal)
{
    const QString process = fileholders::processHolding(path);
    if (!process.isEmpty())
        return inUseMessage(path, QStringLiteral("%1 has it open").arg(process));
    const bool journal = hotjournal::isPresent(path);
    if (hotJournal)
        *hotJournal = journal;
    if (journal && !fold) {
        if (hotjournal::isLockedByAnother(path))
            return inUseMessage(path, QStringLiteral("another program holds its lock"));
        return QString();
    }
    return lockProbe(path, fold, version);
}

} // namespace restorechecks
