// The file guard and the transaction of an upgrade: opening the file
// without creating it, the pre-flight checks, the lock, the hot-journal
// probe, the integrity checks, the backup, and the commit or rollback at
// the end. The statements and steps that run inside are in updatesteps.cpp.
#include "updatebase.h"

#include "backup.h"
#include "hotjournal.h"
#include "interruption.h"
#include "preflight.h"
#include "remedies.h"
#include "schema.h"
#include "sqlnames.h"
#include "sqlitefailures.h"
#include "stoppoint.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>

#include <sqlite3.h>

namespace {

UpgradeOptions runOptions;

// A file larger than this is checked after its upgrade only in the tables
// the upgrade rewrote; a smaller one whole.
constexpr qint64 wholeCheckLimit = 16 * 1024 * 1024;

using sqlitefailures::describe;

QString errorText(const QSqlError &error)
{
    return sqlitefailures::text(error);
}

} // namespace

void UpdateBase::setOptions(const UpgradeOptions &options)
{
    runOptions = options;
}

const UpgradeOptions &UpdateBase::options()
{
    return runOptions;
}

UpdateBase::UpdateBase(const QString &fileName, QObject *parent)
    : QObject(parent)
{
    FileLayout layout;
    layout.fileName = fileName;
    m_connection = QLatin1String(QSqlDatabase::defaultConnection);
    init(layout);
}

UpdateBase::UpdateBase(const FileLayout &layout, QObject *parent)
    : QObject(parent)
{
    m_connection = QStringLiteral("dbupdate ") + layout.fileName;
    init(layout);
}

UpdateBase::~UpdateBase()
{
    if (m_inTransaction)
        endTransaction(QStringLiteral("ROLLBACK"));
}

QSqlDatabase UpdateBase::database() const
{
    return QSqlDatabase::database(m_connection, false);
}

void UpdateBase::init(const FileLayout &layout)
{
    m_layout = layout;
    m_fileName = layout.fileName;
    m_report.file = m_fileName;
    m_report.existed = QFileInfo::exists(m_fileName);

    // An earlier registration under this name is replaced; remove it first
    // so Qt does not log the replacement.
    if (QSqlDatabase::contains(m_connection))
        QSqlDatabase::removeDatabase(m_connection);
    if (interruption::requested()) {
        failed(QString());
        return;
    }

    QString problem;
    const preflight::Presence presence = preflight::presence(m_fileName, &problem);
    if (presence == preflight::Presence::Missing && layout.createWhenMissing) {
        // Made once every file passed; the folder must let this user.
        problem = preflight::writable(m_fileName);
        if (!problem.isEmpty()) {
            failed(problem);
            return;
        }
        m_report.existed = false;
        m_readiness = Readiness::ToBeCreated;
        return;
    }
    if (presence != preflight::Presence::Present) {
        failed(problem);
        return;
    }
    if (!layout.readOnly) {
        problem = preflight::writable(m_fileName);
        if (!problem.isEmpty()) {
            failed(problem);
            return;
        }
    }

    // A journal that still holds pages beside a file no program has open
    // was left by a writer that stopped mid-transaction: SQLite rolls it
    // back on opening, which is what the workstation does too. The real run
    // lets it and says so; a dry run, which changes no byte, opens a private
    // copy of both instead, where SQLite rolls back the copy.
    QString opened = QFileInfo(m_fileName).absoluteFilePath();
    const bool hotJournal = hotjournal::isPresent(m_fileName) && !hotjournal::isLockedByAnother(m_fileName);
    if (hotJournal && runOptions.dryRun) {
        m_private = std::make_unique<QTemporaryDir>();
        const QString copy = m_private->filePath(QFileInfo(m_fileName).fileName());
        if (!m_private->isValid() || !QFile::copy(m_fileName, copy)
            || !QFile::copy(m_fileName + QLatin1String("-journal"), copy + QLatin1String("-journal"))) {
            failed(QStringLiteral("%1 has a journal left by a program that stopped, and --check cannot copy the "
                                  "two to a temporary folder (%2) to check them without changing them: free "
                                  "room there (or set TMPDIR), and run dbupdate --check again")
                       .arg(m_fileName, QDir::tempPath()));
            return;
        }
        opened = copy;
    }

    // Opened by URI so that a file that vanished in between is not created.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    db.setDatabaseName(QUrl::fromLocalFile(opened).toString(QUrl::FullyEncoded)
                       + (layout.readOnly ? QLatin1String("?mode=ro") : QLatin1String("?mode=rw")));
    db.setConnectOptions(layout.readOnly ? QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_OPEN_READONLY")
                                         : QStringLiteral("QSQLITE_OPEN_URI"));
    if (!db.open()) {
        failed(describe(m_fileName, db.lastError()));
        return;
    }
    interruption::watch(preflight::sqliteHandle(db));
    if (!lock())
        return;
    if (hotJournal) {
        // Holding the lock, SQLite has read the file: the journal is played back.
        m_report.journalRolledBack = true;
        qWarning("%s", qUtf8Printable(UpgradeReport::journalRollbackLine(m_fileName, runOptions.dryRun)));
    }
    if (!checkIntegrity("before") || !readVersion())
        return;
    m_report.versionBefore = m_report.versionAfter = m_version;
    m_report.versionRead = true;

    if (m_version > layout.newestVersion) {
        failed(QStringLiteral("%1 is at version %2, newer than version %3, the newest this dbupdate knows: "
                              "it was written by newer workstation software; use the dbupdate that came with "
                              "it (or a newer one), not this one").arg(m_fileName).arg(m_version).arg(layout.newestVersion));
        return;
    }
    m_before = SchemaSnapshot::take(db);
    if (!m_before.complete) {
        failed(QStringLiteral("%1 cannot be read for the report of the upgrade (%2): correct what SQLite names, "
                              "and run dbupdate again").arg(m_fileName, m_before.error));
        return;
    }
    if (!layout.requiredTable.isEmpty() && !m_before.hasTable(layout.requiredTable)) {
        failed(QStringLiteral("%1 has no %2 table, so it is no %1 of the workstation and this folder holds no "
                              "installation: %3")
                   .arg(m_fileName, layout.requiredTable, remedies::installationFolder()));
        return;
    }
    if (m_version < 1) {
        QStringList leftovers;
        for (const QString &table : layout.rebuiltTables) {
            if (m_before.hasTable(table + QLatin1String("_bak")))
                leftovers << table + QLatin1String("_bak");
        }
        if (!leftovers.isEmpty()) {
            failed(QStringLiteral("%1 holds the table %2 left by an earlier upgrade that did not finish, and the "
                                  "upgrade would rebuild its table under that name: compare it with the table "
                                  "without _bak, keep what is needed, drop %2 (or restore %1 from a backup), "
                                  "and run dbupdate again").arg(m_fileName, leftovers.join(QLatin1String(", "))));
            return;
        }
    }
    if (!layout.readOnly) {
        // The journal (or WAL) holds at most every page once; an upgrade
        // from an older version rebuilds tables beside their old copies.
        const qint64 size = QFileInfo(m_fileName).size();
        const qint64 growth = m_version < layout.newestVersion ? size : 0;
        // --check counts the copies too: it answers as the real run would.
        problem = preflight::room(m_fileName, size, growth,
                                  runOptions.backupDirectory.isEmpty() ? QFileInfo(m_fileName).absolutePath()
                                                                       : runOptions.backupDirectory,
                                  runOptions.backup ? size : 0);
        if (problem.isEmpty() && runOptions.backup && !runOptions.backupDirectory.isEmpty())
            problem = preflight::backupFolder(runOptions.backupDirectory);
        if (!problem.isEmpty()) {
            failed(problem);
            return;
        }
    }
    m_readiness = Readiness::Ready;
}

bool UpdateBase::lock()
{
    QSqlDatabase db = database();
    // The run's one wait applies from the first statement: the pragmas
    // below read the schema, which a writer's lock holds up as well.
    preflight::limitLockWait(db);
    // A dry run leaves a file in WAL mode as it found it: closing the
    // connection would otherwise write the content of a WAL it found into
    // the file. (A WAL it made itself is empty and goes on close as usual.)
    if (runOptions.dryRun && QFileInfo::exists(m_fileName + QLatin1String("-wal"))) {
        if (sqlite3 *handle = preflight::sqliteHandle(db))
            sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    QSqlQuery query(db);
    // Commits that survive a power cut: in rollback-journal mode the commit
    // is the journal's deletion, which only EXTRA syncs.
    query.exec(QStringLiteral("PRAGMA synchronous=EXTRA"));
    // A page cache that holds a large lab's rebuilt tables: fewer pages
    // spilled to the file (each spill syncs the journal) and read again.
    query.exec(QStringLiteral("PRAGMA cache_size=-65536"));
    // The journal mode decides how the file is locked and committed: a
    // file whose mode cannot be read is not changed.
    if (!query.exec(QStringLiteral("PRAGMA journal_mode")) || !query.next()) {
        failed(describe(m_fileName, query.lastError()));
        return false;
    }
    m_wal = query.value(0).toString() == QLatin1String("wal");
    query.finish();
    // Exclusive locking mode keeps the lock from the first transaction to
    // the last (the backup is taken between two), and in WAL mode it needs
    // the file to itself: another program that has it open is in use too.
    query.exec(QStringLiteral("PRAGMA locking_mode=EXCLUSIVE"));
    // In rollback-journal mode BEGIN EXCLUSIVE also waits for readers to
    // finish, here and once, so that no cache spill or COMMIT waits again.
    // A file only read is locked against writers with a read.
    const bool locked = m_layout.readOnly
        ? query.exec(QStringLiteral("BEGIN")) && query.exec(QStringLiteral("select count(*) from sqlite_master"))
        : query.exec(QStringLiteral("BEGIN EXCLUSIVE"));
    if (!locked) {
        failed(describe(m_fileName, query.lastError()));
        return false;
    }
    query.finish();
    m_inTransaction = true;
    return true;
}

bool UpdateBase::checkIntegrity(const char *when, const QStringList &tables)
{
    QStringList statements;
    if (tables.isEmpty()) {
        statements << QStringLiteral("PRAGMA quick_check(5)");
    } else {
        for (const QString &table : tables)
            statements << QStringLiteral("PRAGMA quick_check(%1)").arg(sqlName(table));
    }
    QStringList problems;
    for (const QString &statement : statements) {
        QSqlQuery query(database());
        if (!query.exec(statement)) {
            failed(describe(m_fileName, query.lastError()));
            return false;
        }
        while (query.next()) {
            const QString verdict = query.value(0).toString();
            if (verdict != QLatin1String("ok"))
                problems << verdict;
        }
        if (query.lastError().isValid()) {
            failed(describe(m_fileName, query.lastError()));
            return false;
        }
    }
    problems = sqlitefailures::checkProblems(problems);
    if (problems.isEmpty())
        return true;
    // One line with the first problem; all of them on the next.
    failed(QStringLiteral("%1 is damaged: SQLite's check %2 the upgrade found: %3: %4 before upgrading")
               .arg(m_fileName, QLatin1String(when), sqlitefailures::problemSummary(problems),
                    remedies::damagedFile(m_fileName)));
    qWarning("%s: SQLite's check found: %s", qUtf8Printable(m_fileName),
             qUtf8Printable(problems.join(QLatin1String("; "))));
    return false;
}

bool UpdateBase::readVersion()
{
    // No version table, an empty one or a value that is no number count as
    // version 0. Any other error (a damaged page) must not: the version-0
    // steps would run again on an upgraded file.
    QSqlQuery query(database());
    if (!query.exec(QStringLiteral("select version from version"))) {
        if (errorText(query.lastError()).startsWith(QLatin1String("no such table")))
            return true;
        failed(describe(m_fileName, query.lastError()));
        return false;
    }
    if (query.next()) {
        // A number that is no whole number (1.5) is no version any software
        // wrote: rounded, it would pass for another version.
        bool isNumber = false;
        const double number = query.value(0).toDouble(&isNumber);
        if (isNumber && number != double(qint64(number))) {
            failed(QStringLiteral("%1 holds the version %2, which is no version of the workstation software: the "
                                  "file was changed by other software; %3").arg(m_fileName, query.value(0).toString(),
                                                                                remedies::damagedFile(m_fileName)));
            return false;
        }
        m_version = isNumber ? int(number) : 0;
    } else if (query.lastError().isValid()) {
        failed(describe(m_fileName, query.lastError()));
        return false;
    }
    return true;
}

bool UpdateBase::backUp()
{
    if (!isReady() || !m_report.existed || !runOptions.backup || m_layout.readOnly)
        return isReady();
    const QString directory = runOptions.backupDirectory.isEmpty()
        ? QFileInfo(m_fileName).absolutePath() : runOptions.backupDirectory;
    const QString stem = QDir(directory).filePath(
        QFileInfo(m_fileName).fileName() + QLatin1Char('.')
        + (runOptions.stamp.isEmpty() ? backup::stamp() : runOptions.stamp));
    QString path = stem + QLatin1String(".bak");
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = stem + QStringLiteral("-%1.bak").arg(n);
    if (runOptions.dryRun) {   // a dry run writes nothing: the report names the copy
        m_report.backup = QFileInfo(path).absoluteFilePath();
        return true;
    }

    QString error;
    int errorCode = 0, errorNumber = 0;   // for the remedy
    if (!QDir().mkpath(directory)) {
        error = QStringLiteral("the folder cannot be made");
        errorNumber = remedies::directoryProblem(directory);
    } else {
        // What an interrupted earlier run left of its copies of this file;
        // no other run can be writing them while this one holds the lock.
        backup::removeUnfinished(directory, QFileInfo(m_fileName).fileName());
        // The copy is read between two transactions (neither SQLite's backup
        // nor VACUUM INTO reads through a write transaction); the exclusive
        // locking mode keeps the file locked in between, so the copy is the
        // file exactly as the upgrade finds it, WAL content included.
        QSqlQuery transaction(database());
        if (!transaction.exec(QStringLiteral("COMMIT"))) {
            failed(describe(m_fileName, transaction.lastError()));
            return false;
        }
        m_inTransaction = false;
        error = backup::write(database(), m_fileName, path, &errorCode, &errorNumber);
        if (!transaction.exec(QStringLiteral("BEGIN EXCLUSIVE"))) {
            failed(describe(m_fileName, transaction.lastError()));
            return false;
        }
        m_inTransaction = true;
    }
    if (error.isEmpty()) {
        m_report.backup = path;
        return true;
    }
    if (interruption::requested())
        failed(QString());
    else
        failed(QStringLiteral("the backup of %1 to %2 failed (%3): %4")
                   .arg(m_fileName, path, error, remedies::backupWrite(m_fileName, directory, errorCode, errorNumber)));
    return false;
}

bool UpdateBase::create(const QString &ownerOf)
{
    if (!runOptions.dryRun) {
        const QString error = backup::create(m_fileName, installedSchema(m_fileName), ownerOf);
        if (!error.isEmpty()) {
            failed(interruption::requested()
                       ? QString()
                       : QStringLiteral("%1 could not be made from the installed schema (%2): check the folder, "
                                        "and run dbupdate again").arg(m_fileName, error));
            return false;
        }
    }
    m_report.outcome = UpgradeReport::Created;
    return true;
}

void UpdateBase::failed(const QString &cause)
{
    m_readiness = Readiness::NotReady;
    if (m_inTransaction)
        rollBackAndRecover();
    m_report.outcome = UpgradeReport::Failed;
    if (interruption::requested()) {
        m_report.failure = QStringLiteral("interrupted; the file was left as it was");
        qWarning("interrupted: %s left as it was", qUtf8Printable(m_fileName));
        return;
    }
    const QString state = hotjournal::isPresent(m_fileName)
        ? QStringLiteral("the upgrade failed; the file must be restored from %1-journal, which SQLite does "
                         "when %1 is next opened by a program that may write it: keep that journal beside "
                         "%1 and do not copy %1 without it").arg(m_fileName)
        : QStringLiteral("the upgrade failed; the file was left as it was");
    qWarning("%s: %s. %s.", qUtf8Printable(m_fileName), qUtf8Printable(state), qUtf8Printable(cause));
    m_report.failure = hotjournal::isPresent(m_fileName) ? cause + QLatin1String("; ") + state : cause;
}

void UpdateBase::endTransaction(const QString &statement)
{
    // Back to normal locking first: in exclusive locking mode SQLite keeps
    // the journal file after the transaction instead of deleting it. (A
    // file in WAL mode stays in exclusive mode; it has no such journal.)
    if (!m_wal)
        execQuiet(QStringLiteral("PRAGMA locking_mode=NORMAL"));
    execQuiet(statement);
    m_inTransaction = false;
}

void UpdateBase::rollBackAndRecover()
{
    endTransaction(QStringLiteral("ROLLBACK"));
    // After an I/O error SQLite's pager may stay in its error state and leave
    // the rollback to the next opener, with the file changed on disk until
    // then. Closing and reopening the file and reading it makes SQLite roll
    // the journal back now.
    QSqlDatabase db = database();
    db.close();
    if (db.open()) {
        QSqlQuery query(db);
        query.exec(QStringLiteral("select count(*) from sqlite_master"));
    }
    db.close();
}

bool UpdateBase::fail(const QString &cause)
{
    if (m_halt.stepFailure.isEmpty())
        m_halt.stepFailure = cause;
    return false;
}

bool UpdateBase::finish(bool ok)
{
    if (isToBeCreated())
        return false;
    if (!m_inTransaction)
        return false;
    if (m_layout.readOnly) {
        // A file only read (qc.db): there is nothing to upgrade.
        endTransaction(QStringLiteral("ROLLBACK"));
        database().close();
        if (ok && !m_halt.aborted) {
            m_report.outcome = UpgradeReport::NothingToUpgrade;
            return true;
        }
        failed(QString());
        return false;
    }
    // A failed step fails the file, whatever the upgrade reports.
    if (ok && !m_halt.isHalted() && !interruption::requested()) {
        // The report compares the file before and after: a snapshot cut
        // short would list changes that did not happen.
        stoppoint::signalPoint("snapshot");
        const SchemaSnapshot after = SchemaSnapshot::take(database());
        if (after.complete)
            m_report.compare(m_before, after);
        else if (!interruption::requested())
            fail(QStringLiteral("%1 cannot be read again for the report of the upgrade (%2), so nothing was "
                                "changed: correct what SQLite names, and run dbupdate again")
                     .arg(m_fileName, after.error));
    }
    if (ok && !m_halt.isHalted() && !interruption::requested()) {
        // A large file is checked again where the upgrade rewrote it.
        QStringList tables;
        if (QFileInfo(m_fileName).size() > wholeCheckLimit) {
            for (const UpgradeReport::Rebuilt &r : std::as_const(m_report.rebuilt))
                tables << r.table;
            for (const QString &object : std::as_const(m_report.created)) {
                if (object.startsWith(QLatin1String("table ")))
                    tables << object.mid(6);
            }
            tables << QStringLiteral("sqlite_master");
        }
        if (!checkIntegrity("after", tables))
            return false;
        QSqlQuery version(database());
        if (version.exec(QStringLiteral("select version from version")) && version.next())
            m_report.versionAfter = version.value(0).toInt();
        version.finish();
        if (runOptions.dryRun) {
            // Every step ran; none of it is kept.
            endTransaction(QStringLiteral("ROLLBACK"));
            database().close();
            m_report.outcome = UpgradeReport::Upgraded;
            return true;
        }
        // The last moment a signal can still keep the file as it was.
        stoppoint::signalPoint("commit");
        if (interruption::requested()) {
            endTransaction(QStringLiteral("ROLLBACK"));
            database().close();
            failed(QString());
            return false;
        }
        if (!m_wal)
            execQuiet(QStringLiteral("PRAGMA locking_mode=NORMAL"));
        QSqlQuery commit(database());
        if (commit.exec(QStringLiteral("COMMIT"))) {
            m_inTransaction = false;
            commit.finish();
            database().close();
            m_report.outcome = UpgradeReport::Upgraded;
            return true;
        }
        logQueryError(commit, __FILE__, __LINE__);
        failed(describe(m_fileName, commit.lastError()));
        return false;
    }
    if (m_halt.aborted)
        failed(describe(m_fileName, m_halt.abortError));
    else if (!m_halt.stepFailure.isEmpty())
        failed(m_halt.stepFailure);
    else
        failed(QStringLiteral("a statement above failed: correct what its warning names, and run dbupdate "
                              "again"));
    return false;
}
