#ifndef UPDATEBASE_H
#define UPDATEBASE_H

#include "upgradereport.h"

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <limits>
#include <memory>

// Runs a statement of an upgrade with the source location for its warning;
// its result is whether the statement succeeded.
#define UPDATE_EXEC(sql) exec((sql), __FILE__, __LINE__)

// How the upgrades of one run behave, set once by the driver.
struct UpgradeOptions
{
    bool dryRun = false;     // run every step, then roll back (--check)
    bool backup = false;     // copy each file before changing it (--backup)
    QString backupDirectory; // where the copies go; empty: beside the file
    QString stamp;           // yyyyMMdd-HHmmss of the run, shared by its copies and report
};

// What an upgrade expects of its file.
struct FileLayout
{
    QString fileName;
    // The newest schema version this program knows; a newer file is refused.
    int newestVersion = std::numeric_limits<int>::max();
    // A table every installation's file has; empty: any file will do.
    QString requiredTable;
    // Tables rebuilt when the file is at version 0: a table <name>_bak left
    // by an earlier, broken run refuses the file.
    QStringList rebuiltTables;
    // Only read, never written (qc.db).
    bool readOnly = false;
    // Made from the installed schema when it does not exist (qc.db).
    bool createWhenMissing = false;
};

// The base of the upgrades of one database file.
//
// Construction is the file's pre-flight: it checks that the file is there
// and is a file of the installation that this user may write, with its
// folder, opens it (never creating it), makes its commits durable
// (synchronous=EXTRA), takes the file's exclusive lock with one transaction
// (BEGIN EXCLUSIVE in exclusive locking mode, so that in WAL mode another
// open connection counts as in use too; the lock waits are one of 5 s for
// the whole run), checks the file with PRAGMA quick_check, reads the
// schema version and refuses a newer one, refuses leftover backup tables,
// and checks that the disk has room for the journal, the growth and the
// backup. The driver constructs the upgrades of all files before it lets
// any of them change its file, and keeps their locks until the end.
//
// The upgrade's steps run inside that transaction and finish() checks the
// file again and commits, so an upgrade is applied whole or not at all: a
// failed destructive step (a table rebuild, a rewrite of rows), an error
// that aborts the transaction (busy, disk full, I/O) or a signal leaves the
// file exactly as before. After such an error the file is reopened so that
// SQLite rolls its journal back at once, and a file whose journal is still
// needed is reported so.
//
// A statement that fails in an ordinary way (a table that already exists, a
// table that is missing) and destroys nothing is logged as one warning line
// and skipped.
//
// Every failure that ends the upgrade of the file is one warning line naming
// the file, the cause and what to do.
class UpdateBase : public QObject
{
    Q_OBJECT
public:
    // An upgrade of any file (fileName), on the default connection.
    UpdateBase(const QString &fileName, QObject *parent = nullptr);
    ~UpdateBase() override;

    static void setOptions(const UpgradeOptions &options);
    static const UpgradeOptions &options();

    // The schema version read at construction; 0 when there is no version
    // table, it is empty, or its value is no number.
    int version() const { return m_version; }
    // Whether the file passed the pre-flight and is locked for the upgrade.
    bool isReady() const { return m_readiness != Readiness::NotReady; }
    // Copies the file as it is now to FILE.<stamp>.bak (when --backup was
    // given and the file exists); false when the copy failed.
    bool backUp();
    // True when the upgrade succeeded and its changes were committed (or,
    // in a dry run, would have been).
    virtual bool update() = 0;
    // What the upgrade did (or, in a dry run, would do), for the report.
    const UpgradeReport &report() const { return m_report; }

    // Runs one statement; logs a failure and goes on. Returns whether the
    // statement ran and succeeded: false when it failed, or was not run
    // because an earlier failure or a signal ended the upgrade.
    bool exec(const QString &sql, const char *file, int line);
    // Renames a table keeping the references of triggers, views and other
    // tables by name, so they follow the table's new declaration. Returns
    // exec()'s result.
    bool renameTable(const QString &oldName, const QString &newName);
    // Copies every row of source into target, with the fields of values set
    // or added and the fields named in leaveOut removed. Values and their SQL
    // types arrive unchanged. False when inserting failed.
    bool copyRows(const QString &target, const QString &source,
                  const QSqlRecord &values = QSqlRecord(),
                  const QStringList &leaveOut = QStringList());
    // One warning line: "<file> ( <line> ):  <error> : [ <statement> ]".
    void logQueryError(const QSqlQuery &query, const char *file, int line);

protected:
    UpdateBase(const FileLayout &layout, QObject *parent);

    // The connection of this upgrade.
    QSqlDatabase database() const;

    // Rebuilds a table with a new declaration, keeping its rows and ids, as
    // one step that takes whole or fails the file: rename to <table>_bak,
    // create, copy (the row counts compared), drop the backup, then create
    // the indexes (after the drop, so that an index of the old table with
    // the same name does not hide them). A table the file lacks is created.
    // False when the rebuild failed.
    bool rebuildTable(const QString &table, const QString &createStatement,
                      const QStringList &indexStatements, const char *file, int line);
    // Runs statements that change rows of table as one step that takes
    // whole or fails the file. On a file without the table they are logged
    // and skipped like any ordinary failure. False when the step failed.
    bool rewriteRows(const QString &table, const QStringList &statements, const char *file, int line);

    // What update() returns when the file is not ready.
    bool notReadyResult() const { return false; }
    // Whether a statement failed in a way that aborted the transaction.
    bool isAborted() const { return m_halt.aborted; }
    // Whether the file is missing and is to be made from the installed schema.
    bool isToBeCreated() const { return m_readiness == Readiness::ToBeCreated; }
    // Makes the missing file from the installed schema (not in a dry run),
    // with the owner, group and mode of ownerOf.
    bool create(const QString &ownerOf);
    // Ends the upgrade with a failure of the upgrade's own: cause names the
    // problem and what to do. Returns false.
    bool fail(const QString &cause);
    // Checks again, then commits when ok and nothing aborted the
    // transaction (rolls back in a dry run), otherwise rolls back; returns
    // whether the changes were (or would have been) committed.
    bool finish(bool ok);

private:
    // What the pre-flight found, and whether a failure ended the upgrade
    // since.
    enum class Readiness {
        NotReady,    // refused by the pre-flight, or failed since
        Ready,       // opened, checked and locked: the steps may run
        ToBeCreated, // missing: create() makes it from the installed schema
    };

    // Why the statements of the upgrade no longer run. An error that
    // aborted the transaction and a step that failed are kept apart: the
    // message names the aborting error when there was one, the step's
    // cause otherwise.
    struct Halt
    {
        bool aborted = false;   // a statement's error or a signal ended the transaction
        QSqlError abortError;   // that statement's error (none for a signal)
        QString stepFailure;    // the cause the first failed step gave to fail()
        bool isHalted() const { return aborted || !stepFailure.isEmpty(); }
    };

    void init(const FileLayout &layout);
    bool lock();
    bool execQuiet(const QString &sql);
    bool tryExec(const QString &sql, QSqlError *error);
    bool checkIntegrity(const char *when, const QStringList &tables = {});
    bool readVersion();
    bool hasTable(const QString &table);
    QStringList retypedValues(const QString &table, const QString &backup);
    bool failStep(const QString &savepoint, const QString &table, const QString &reason);
    void noteError(const QSqlError &error, const QString &sql);
    void failed(const QString &cause);
    void rollBackAndRecover();
    void endTransaction(const QString &statement);

    FileLayout m_layout;
    QString m_fileName;
    QString m_connection;
    int m_version = 0;
    Readiness m_readiness = Readiness::NotReady;
    bool m_inTransaction = false; // the upgrade's transaction is open
    bool m_wal = false;           // the file is in WAL journal mode
    Halt m_halt;
    QString m_lastErrorText;  // SQLite's text of the last failed statement
    UpgradeReport m_report;
    SchemaSnapshot m_before;
    // A dry run's copy of a file with a hot journal, and of that journal:
    // SQLite rolls the copy back, the file itself stays as it is.
    std::unique_ptr<QTemporaryDir> m_private;
};

#endif // UPDATEBASE_H
