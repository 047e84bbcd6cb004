#include "dbupdaterun.h"
#include "installationaccess.h"
#include "testsupport.h"

#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

using namespace testsupport;
using namespace dbupdaterun;

// dbupdate against the faults real installations meet, made for real: a
// file-size limit and a full disk while writing, a damaged page, a file or
// folder this user may not write, and users the new rules cannot keep. Each
// time the run fails with one line that says what to do, and the file is
// byte for byte as before, with no journal left that it would need.
class tst_DbUpdateFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void writeErrorLeavesFileAsItWas_data();
    void writeErrorLeavesFileAsItWas();
    void otherProgramOnALargeFileIsWaitedForOnce_data();
    void otherProgramOnALargeFileIsWaitedForOnce();
    void damagedFileIsNotUpgraded_data();
    void damagedFileIsNotUpgraded();
    void damagedQcNamesTheLabsBackup_data();
    void damagedQcNamesTheLabsBackup();
    void hotJournalIsRolledBackAndSaid();
    void usersDifferingOnlyInCaseAreNamed();
    void abbreviationsDifferingOnlyInCaseAreNamed();
    void limitCloseToTheNeedIsGivenInBytes();
    void permissions_data();
    void permissions();
    void destructiveStepIsWholeOrNothing_data();
    void destructiveStepIsWholeOrNothing();
    void usersWithoutNameAreKept();
    void copiesKeepOwnerAndMode();
    void unfinishedCopiesAreRemoved();

private:
    QString file(const QString &name) const { return m_run + QLatin1Char('/') + name; }
    void copyInstallation(const QString &from, const QString &to) const;
    static void verifyNoHotJournal(const QString &file);

    QTemporaryDir m_large;   // the example installation, data.db with 100,000 more rows per lookup table (more than SQLite's page cache holds, so the upgrade spills changed pages to the file before it commits)
    std::unique_ptr<QTemporaryDir> m_root;
    QString m_run;
    QString m_mount;         // a tmpfs mounted by the test, unmounted in cleanup()
};

void tst_DbUpdateFaults::initTestCase()
{
    QVERIFY(m_large.isValid());
    loadInstallation(m_large.path());
    QByteArray more = "begin;\n";
    for (const char *table : {"department", "sex", "treatmentRoom", "diagnosis", "doctor", "operator"})
        more += QByteArray("with recursive n(i) as (select 100 union all select i + 1 from n where i < 100099) "
                           "insert into ") + table + "(id, abbr, name) select i, 'Abbr' || i, "
                "'A longer name for entry number ' || i from n;\n";
    more += "commit;\n";
    sqlite3(m_large.filePath(QStringLiteral("data.db")), more);
}

void tst_DbUpdateFaults::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_run = m_root->filePath(QStringLiteral("run"));
    QVERIFY(QDir().mkpath(m_run));
}

void tst_DbUpdateFaults::cleanup()
{
    if (!m_mount.isEmpty()) {
        QProcess::execute(QStringLiteral("umount"), {m_mount});
        m_mount.clear();
    }
    m_root.reset();
}

void tst_DbUpdateFaults::copyInstallation(const QString &from, const QString &to) const
{
    for (const char *name : {"profile.db", "data.db", "qc.db"})
        QVERIFY(QFile::copy(from + QLatin1Char('/') + QLatin1String(name), to + QLatin1Char('/') + QLatin1String(name)));
}

// A journal whose header still marks it as needed (SQLite's magic number).
void tst_DbUpdateFaults::verifyNoHotJournal(const QString &file)
{
    QFile journal(file + QLatin1String("-journal"));
    if (!journal.open(QIODevice::ReadOnly))
        return;
    QVERIFY2(journal.read(8) != QByteArray("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8),
             "a hot journal is left beside the file");
}

void tst_DbUpdateFaults::writeErrorLeavesFileAsItWas_data()
{
    QTest::addColumn<bool>("diskFull");
    QTest::addColumn<bool>("backup");
    QTest::newRow("file size limit (ulimit -f, SIGXFSZ ignored)") << false << false;
    QTest::newRow("disk full (a small tmpfs)") << true << false;
    // Room for the upgrade, not for it and the copies.
    QTest::newRow("disk full for the copies (--backup, a small tmpfs)") << true << true;
}

void tst_DbUpdateFaults::writeErrorLeavesFileAsItWas()
{
    QFETCH(bool, diskFull);
    QFETCH(bool, backup);
    const qint64 dataSize = QFileInfo(m_large.filePath(QStringLiteral("data.db"))).size();
    QStringList wrapper;
#ifdef Q_OS_WIN
    QSKIP(diskFull ? "no small disk can be made for the test on Windows"
                   : "Windows has no per-process file size limit (ulimit -f)");
#endif
    if (diskFull) {
        // Room for the three files, the profile upgrade and a little more:
        // the data upgrade's rebuilds need far more.
        qint64 total = 0;
        for (const char *name : {"profile.db", "data.db", "qc.db"})
            total += QFileInfo(m_large.filePath(QLatin1String(name))).size();
        const qint64 kib = (backup ? 3 * total : total) / 1024 + 256;
        if (!installationaccess::unavailable().isEmpty()
            || QProcess::execute(QStringLiteral("mount"),
                                 {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                  QStringLiteral("size=%1k").arg(kib), QStringLiteral("tmpfs"), m_run}) != 0)
            QSKIP("cannot mount a tmpfs here (needs root)");
        m_mount = m_run;
    } else {
        const qint64 limitKib = dataSize / 1024 + 64;
        wrapper = QStringList{QStringLiteral("bash"), QStringLiteral("-c"),
                              QStringLiteral("trap '' XFSZ; ulimit -f %1; exec \"$0\" \"$@\"").arg(limitKib)};
    }
    copyInstallation(m_large.path(), m_run);
    const QByteArray before = sha256(file(QStringLiteral("data.db")));
    const QByteArray profileBefore = sha256(file(QStringLiteral("profile.db")));

    // The room is checked before any file is changed: --check says so too,
    // and profile.db, which would fit, is not upgraded alone.
    const QStringList arguments = backup ? QStringList{QStringLiteral("--backup")} : QStringList();
    const Result check = run(m_run, arguments + QStringList{QStringLiteral("--check")}, wrapper);
    const Result result = run(m_run, arguments, wrapper);
    QCOMPARE(check.exitCode, 1);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(check.warnings, result.warnings);
    QVERIFY2(result.warnings.startsWith(QLatin1String("data.db: the upgrade failed; the file was left as it was. ")),
             qPrintable(result.warnings));
    // The remedy fits the cause.
    QVERIFY2(result.warnings.contains(diskFull ? QLatin1String("free space on the disk")
                                               : QLatin1String("raise the file size limit (ulimit -f)")),
             qPrintable(result.warnings));
    QCOMPARE(result.warnings.contains(QLatin1String("free space")), diskFull);
    QCOMPARE(sha256(file(QStringLiteral("profile.db"))), profileBefore);
    QCOMPARE(QDir(m_run).entryList({QStringLiteral("*.bak*"), QStringLiteral("*.partial*")}, QDir::Files), QStringList());
    // The file alone is as before: no journal is needed to restore it.
    verifyNoHotJournal(file(QStringLiteral("data.db")));
    QCOMPARE(sha256(file(QStringLiteral("data.db"))), before);
    QCOMPARE(selectValue(file(QStringLiteral("data.db")), QStringLiteral("pragma integrity_check")).toString(),
             QStringLiteral("ok"));
}

// Another program reads or writes the large data.db for the whole run.
// Every cache spill of the upgrade's transaction would wait the busy
// time-out for a reader again, and a writer holds up even the first pragmas
// that read the schema; the upgrade must wait once, then give up with the
// "in use" line.
void tst_DbUpdateFaults::otherProgramOnALargeFileIsWaitedForOnce_data()
{
    QTest::addColumn<QString>("begin");
    QTest::newRow("a reader") << "BEGIN";
    QTest::newRow("a writer") << "BEGIN EXCLUSIVE";
}

void tst_DbUpdateFaults::otherProgramOnALargeFileIsWaitedForOnce()
{
    QFETCH(QString, begin);
    copyInstallation(m_large.path(), m_run);
    const QString data = file(QStringLiteral("data.db"));
    const QByteArray before = sha256(data);
    const QByteArray profileBefore = sha256(file(QStringLiteral("profile.db")));
    Result result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other"));
        db.setDatabaseName(data);
        QVERIFY(db.open());
        QSqlQuery read(db);
        QVERIFY(read.exec(begin));
        QVERIFY(read.exec(QStringLiteral("select count(*) from department")) && read.next());
        result = run(m_run);
        read.finish();
        QVERIFY(read.exec(QStringLiteral("ROLLBACK")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("other"));
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.warnings.contains(QLatin1String("data.db is in use by another program")), qPrintable(result.warnings));
    QVERIFY2(result.milliseconds < 10000, qPrintable(QString::number(result.milliseconds)));
    QCOMPARE(sha256(data), before);
    QCOMPARE(sha256(file(QStringLiteral("profile.db"))), profileBefore);
}

void tst_DbUpdateFaults::damagedFileIsNotUpgraded_data()
{
    QTest::addColumn<QString>("table");       // whose first page is overwritten
    QTest::addColumn<bool>("upgradedFirst");  // a data.db at version 2
    QTest::newRow("a patient page of a version-0 file") << "patient" << false;
    // The version then cannot be read: it must not count as version 0.
    QTest::newRow("the version page of an upgraded file") << "version" << true;
}

void tst_DbUpdateFaults::damagedFileIsNotUpgraded()
{
    QFETCH(QString, table);
    QFETCH(bool, upgradedFirst);
    loadInstallation(m_run);
    if (upgradedFirst)
        QCOMPARE(run(m_run).exitCode, 0);
    const QString data = file(QStringLiteral("data.db"));
    const int page = selectValue(data, QStringLiteral("select rootpage from sqlite_master where name = '%1'").arg(table)).toInt();
    const int pageSize = selectValue(data, QStringLiteral("pragma page_size")).toInt();
    QVERIFY(page > 1);
    {
        QFile f(data);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.seek(qint64(page - 1) * pageSize));
        f.write(QByteArray(8, '\xff'));   // the page header: no valid page type
    }
    const QByteArray before = sha256(data);
    const QByteArray profile = sha256(file(QStringLiteral("profile.db")));

    const Result result = run(m_run);
    QCOMPARE(result.exitCode, 1);
    // Found before any file changed: profile.db is not upgraded alone.
    QCOMPARE(sha256(file(QStringLiteral("profile.db"))), profile);
    QVERIFY2(result.warnings.contains(QLatin1String("data.db: the upgrade failed; the file was left as it was. "
                                                    "data.db is damaged")),
             qPrintable(result.warnings));
    QVERIFY2(result.warnings.contains(QLatin1String("restore it from a backup")), qPrintable(result.warnings));
    QCOMPARE(sha256(data), before);
    verifyNoHotJournal(data);
}

void tst_DbUpdateFaults::damagedQcNamesTheLabsBackup_data()
{
    QTest::addColumn<bool>("text");   // no database at all, or a damaged page
    QTest::newRow("a text file") << true;
    QTest::newRow("a damaged page") << false;
}

// dbupdate only reads qc.db, so --backup never copies it: the remedy must not
// send service staff to a copy that does not exist.
void tst_DbUpdateFaults::damagedQcNamesTheLabsBackup()
{
    QFETCH(bool, text);
    loadInstallation(m_run);
    const QString qc = file(QStringLiteral("qc.db"));
    if (text) {
        QFile f(qc);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("text\n");
    } else {
        const int page = selectValue(qc, QStringLiteral("select max(rootpage) from sqlite_master")).toInt();
        const int pageSize = selectValue(qc, QStringLiteral("pragma page_size")).toInt();
        QVERIFY(page > 1);
        QFile f(qc);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.seek(qint64(page - 1) * pageSize));
        f.write(QByteArray(8, '\xff'));
    }
    const QByteArray profile = sha256(file(QStringLiteral("profile.db")));

    const Result result = run(m_run);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(sha256(file(QStringLiteral("profile.db"))), profile);
    QVERIFY2(result.warnings.contains(QLatin1String("restore qc.db from the lab's own backup of it")),
             qPrintable(result.warnings));
    QVERIFY2(!result.warnings.contains(QLatin1String("--restore")), qPrintable(result.warnings));
}

// A writer killed mid-transaction leaves profile.db with changed pages and
// profile.db-journal with the old ones. The real run rolls it back (as the
// workstation would) and says so; --check says so too and changes no byte.
void tst_DbUpdateFaults::hotJournalIsRolledBackAndSaid()
{
    loadInstallation(m_run);
    const QString profile = file(QStringLiteral("profile.db"));
    const QString journal = profile + QLatin1String("-journal");
    {
        QProcess writer;
        writer.start(QStringLiteral("sqlite3"), {profile});
        QVERIFY(writer.waitForStarted());
        // A one-page cache spills the changed pages into the file before the commit.
        writer.write("pragma cache_size=1;\nbegin;\nupdate profile set value = 'changed';\n"
                     "with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000) "
                     "insert into profile(name, value) select 'unfinished' || i, hex(randomblob(500)) from n;\n"
                     ".print ready\n");
        while (!writer.readAllStandardOutput().contains("ready"))
            QVERIFY2(writer.waitForReadyRead(10000), qPrintable(QString::fromUtf8(writer.readAllStandardError())));
        writer.kill();   // SIGKILL: no rollback, no cleanup
        QVERIFY(writer.waitForFinished());
    }
    QVERIFY(QFileInfo(journal).size() > 0);
    const QByteArray fileSum = sha256(profile), journalSum = sha256(journal);
    const QLatin1String said("profile.db-journal held an unfinished transaction of a program that stopped: "
                             "it was rolled back, so profile.db is as it was before that transaction");

    const Result check = run(m_run, {QStringLiteral("--check")});
    QCOMPARE(sha256(profile), fileSum);
    QCOMPARE(sha256(journal), journalSum);
    QVERIFY2(check.output.contains(QLatin1String("profile.db-journal holds an unfinished transaction of a program "
                                                 "that stopped: the real run will first roll it back")),
             qPrintable(check.output));

    const Result real = run(m_run);
    QCOMPARE(real.exitCode, check.exitCode);
    QCOMPARE(real.exitCode, 0);
    QVERIFY2(real.output.contains(said), qPrintable(real.output));
    QVERIFY2(real.warnings.contains(said), qPrintable(real.warnings));
    QVERIFY(!QFileInfo::exists(journal));
    QCOMPARE(selectValue(profile, QStringLiteral("select count(*) from profile where name like 'unfinished%'")).toInt(), 0);
    QCOMPARE(selectValue(profile, QStringLiteral("select count(*) from profile where value = 'changed'")).toInt(), 0);
}

void tst_DbUpdateFaults::usersDifferingOnlyInCaseAreNamed()
{
    loadInstallation(m_run);
    QVERIFY(execSql(file(QStringLiteral("profile.db")),
                    {QStringLiteral("insert into user(id, name, level) values(8, 'ADMIN', 1)")}));
    const QByteArray profile = sha256(file(QStringLiteral("profile.db")));
    const QByteArray data = sha256(file(QStringLiteral("data.db")));

    const Result result = run(m_run);
    QCOMPARE(result.exitCode, 1);
    const QStringList lines = result.warnings.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QLatin1String("profile.db: the upgrade failed; the file was left as it was. "
                                                    "the users \"admin\", \"ADMIN\" differ only in letter case")),
             qPrintable(lines.first()));
    QVERIFY(lines.first().contains(QLatin1String("rename all but one")));
    QCOMPARE(sha256(file(QStringLiteral("profile.db"))), profile);
    QCOMPARE(sha256(file(QStringLiteral("data.db"))), data);   // not touched
}

// Lookup abbreviations that differ only in case would both answer a
// lookup after the rebuild compares them without regard to case: data.db
// is refused before anything changes, naming the rows.
void tst_DbUpdateFaults::abbreviationsDifferingOnlyInCaseAreNamed()
{
    loadInstallation(m_run);
    QVERIFY(execSql(file(QStringLiteral("data.db")),
                    {QStringLiteral("insert into department values(4, 'icu', 'ICU (new)')"),
                     QStringLiteral("insert into doctor values(8, 'DR1', 'A'), (9, 'dr1', 'B'), (10, 'Dr1', 'C')")}));
    const QByteArray data = sha256(file(QStringLiteral("data.db")));

    const Result result = run(m_run);
    QCOMPARE(result.exitCode, 1);
    const QStringList lines = result.warnings.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QLatin1String(
                 "data.db: the upgrade failed; the file was left as it was. the abbreviations department 'ICU' "
                 "(id 1), 'icu' (id 4); doctor ")),
             qPrintable(lines.first()));
    QVERIFY2(lines.first().contains(QLatin1String("'DR1' (id 8)")) && lines.first().contains(QLatin1String("'dr1' (id 9)"))
                 && lines.first().contains(QLatin1String("'Dr1' (id 10)")),
             qPrintable(lines.first()));
    QCOMPARE(sha256(file(QStringLiteral("data.db"))), data);
}

// A file size limit just below what the upgrade needs: in MB both would
// read the same, so the refusal gives bytes.
void tst_DbUpdateFaults::limitCloseToTheNeedIsGivenInBytes()
{
#ifdef Q_OS_WIN
    QSKIP("Windows has no per-process file size limit (ulimit -f)");
#endif
    loadInstallation(m_run);
    // A version-0 profile.db may grow to twice its size; the limit is one
    // KiB below that.
    const qint64 need = 2 * QFileInfo(file(QStringLiteral("profile.db"))).size();
    const qint64 limitKib = need / 1024 - 1;
    const Result result = run(m_run, {QStringLiteral("--check")},
                              {QStringLiteral("bash"), QStringLiteral("-c"),
                               QStringLiteral("trap '' XFSZ; ulimit -f %1; exec \"$0\" \"$@\"").arg(limitKib)});
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.warnings.contains(QStringLiteral("past the file size limit of %1 bytes during the upgrade (a file "
                                                     "of it needs up to %2 bytes)").arg(limitKib * 1024).arg(need)),
             qPrintable(result.warnings));
}

void tst_DbUpdateFaults::permissions_data()
{
    QTest::addColumn<bool>("filesWritable");
    QTest::addColumn<bool>("folderWritable");
    QTest::addColumn<QString>("message");
    QTest::newRow("read-only file") << false << true << "profile.db is read-only for this user";
    QTest::newRow("folder without write permission")
        << true << false << "the folder %1 does not let this user create the journal profile.db-journal";
}

// Run as the unprivileged user nobody: root would ignore the file modes.
void tst_DbUpdateFaults::permissions()
{
    QFETCH(bool, filesWritable);
    QFETCH(bool, folderWritable);
    QFETCH(QString, message);
    const AsNobody nobody(QStringLiteral(DBUPDATE_PATH));
    if (!nobody.unavailable().isEmpty())
        QSKIP(qPrintable(nobody.unavailable()));

    copyInstallation(m_large.path(), m_run);
    QFile::setPermissions(m_root->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                              | QFile::ReadOther | QFile::ExeOther);
    const auto chown = [](const QString &path) {
        return QProcess::execute(QStringLiteral("chown"), {QStringLiteral("nobody:nogroup"), path}) == 0;
    };
    for (const char *name : {"profile.db", "data.db", "qc.db"}) {
        const QString f = file(QLatin1String(name));
        QFile::setPermissions(f, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        if (filesWritable)
            QVERIFY(chown(f));
    }
    QFile::setPermissions(m_run, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                     | QFile::ExeOther);
    if (folderWritable)
        QVERIFY(chown(m_run));
    const QByteArray before = sha256(file(QStringLiteral("profile.db")));

    const Result check = runAsNobody(nobody, m_run, {QStringLiteral("--check")});
    const Result result = runAsNobody(nobody, m_run);
    QCOMPARE(check.exitCode, 1);
    QCOMPARE(check.warnings, result.warnings);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.warnings.contains(QStringLiteral("profile.db: the upgrade failed; the file was left as it was. ")
                                      + QString(message).replace(QLatin1String("%1"), QFileInfo(m_run).absoluteFilePath())),
             qPrintable(result.warnings));
    QCOMPARE(sha256(file(QStringLiteral("profile.db"))), before);
}

void tst_DbUpdateFaults::destructiveStepIsWholeOrNothing_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("statements");
    QTest::addColumn<QString>("message");
    // The reagent rewrite deletes, then inserts rows with a vialType: the
    // deletes must not be kept when the inserts fail.
    QTest::newRow("reagent table without vialType")
        << "profile.db"
        << QStringList{QStringLiteral("create table r(id integer primary key, type integer, name text, initVolume integer, alarmLimit integer, lot text)"),
                       QStringLiteral("insert into r select id, type, name, initVolume, alarmLimit, lot from reagent"),
                       QStringLiteral("drop table reagent"), QStringLiteral("alter table r rename to reagent")}
        << "profile.db: the upgrade failed; the file was left as it was. the upgrade of the table reagent failed "
           "(table reagent has no column named vialType)";
    // A table left by an earlier broken rebuild is refused by name before
    // anything changes, instead of merged into the rebuilt table.
    QTest::newRow("leftover user_bak")
        << "profile.db"
        << QStringList{QStringLiteral("create table user_bak(id integer primary key, name text, password text, level integer)"),
                       QStringLiteral("insert into user_bak values(99, 'stale', '', 0)")}
        << "profile.db: the upgrade failed; the file was left as it was. profile.db holds the table user_bak left by "
           "an earlier upgrade";
    QTest::newRow("leftover department_bak")
        << "data.db" << QStringList{QStringLiteral("create table department_bak(id, abbr, name)")}
        << "data.db: the upgrade failed; the file was left as it was. data.db holds the table department_bak";
}

void tst_DbUpdateFaults::destructiveStepIsWholeOrNothing()
{
    QFETCH(QString, file);
    QFETCH(QStringList, statements);
    QFETCH(QString, message);
    loadInstallation(m_run);
    QVERIFY(execSql(this->file(file), statements));
    QList<QByteArray> before;
    for (const char *name : {"profile.db", "data.db", "qc.db"})
        before << sha256(this->file(QLatin1String(name)));

    const Result check = run(m_run, {QStringLiteral("--check")});
    const Result result = run(m_run);
    QCOMPARE(check.exitCode, 1);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.warnings.contains(message), qPrintable(result.warnings));
    QCOMPARE(check.warnings, result.warnings);
    QList<QByteArray> after;
    for (const char *name : {"profile.db", "data.db", "qc.db"})
        after << sha256(this->file(QLatin1String(name)));
    QCOMPARE(after, before);
}

// A NULL name is no name: the new UNIQUE column accepts any number of them.
void tst_DbUpdateFaults::usersWithoutNameAreKept()
{
    loadInstallation(m_run);
    const QString profile = file(QStringLiteral("profile.db"));
    QVERIFY(execSql(profile, {QStringLiteral("insert into user(id, name, level) values(20, NULL, 0), (21, NULL, 1)")}));
    const Result result = run(m_run);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(selectRows(profile, QStringLiteral("select id, level from user where name is null order by id")),
             (QList<QVariantList>{{20, 0}, {21, 1}}));
}

// As root on a lab user's private files: the copies and a made qc.db are
// the user's, with the same mode, never readable by everyone.
void tst_DbUpdateFaults::copiesKeepOwnerAndMode()
{
#ifdef Q_OS_WIN
    // A Windows file's access list stands for owner and mode.
    loadInstallation(m_run);
    QVERIFY(QFile::remove(file(QStringLiteral("qc.db"))));
    for (const char *name : {"profile.db", "data.db"})
        QVERIFY(installationaccess::give(file(QLatin1String(name))));
    const Result copied = run(m_run, {QStringLiteral("--backup")});
    QCOMPARE(copied.exitCode, 0);
    QStringList copies = QDir(m_run).entryList({QStringLiteral("*.bak")}, QDir::Files);
    QCOMPARE(copies.size(), 2);
    for (const QString &name : copies << QStringLiteral("qc.db"))
        QVERIFY2(!installationaccess::persists() || installationaccess::has(file(name)), qPrintable(name));
#else
    if (geteuid() != 0)
        QSKIP("needs root to own files as another user");
    loadInstallation(m_run);
    QVERIFY(QFile::remove(file(QStringLiteral("qc.db"))));
    for (const char *name : {"profile.db", "data.db"}) {
        QCOMPARE(QProcess::execute(QStringLiteral("chown"), {QStringLiteral("nobody:nogroup"), file(QLatin1String(name))}), 0);
        QVERIFY(QFile::setPermissions(file(QLatin1String(name)), QFile::ReadOwner | QFile::WriteOwner));
    }
    const Result result = run(m_run, {QStringLiteral("--backup")});
    QCOMPARE(result.exitCode, 0);
    QStringList made = QDir(m_run).entryList({QStringLiteral("*.bak")}, QDir::Files);
    QCOMPARE(made.size(), 2);
    made << QStringLiteral("qc.db");
    for (const QString &name : made) {
        const QFileInfo info(file(name));
        QCOMPARE(info.ownerId(), QFileInfo(file(QStringLiteral("profile.db"))).ownerId());
        QCOMPARE(info.groupId(), QFileInfo(file(QStringLiteral("profile.db"))).groupId());
        QCOMPARE(info.permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    }
    QVERIFY(QFileInfo(file(QStringLiteral("profile.db"))).ownerId() != 0);
    // The two copies of one run share one stamp.
    QCOMPARE(made[0].section(QLatin1Char('.'), 2, 2), made[1].section(QLatin1Char('.'), 2, 2));
#endif
}

// What an interrupted earlier run left of its copies never carries the .bak
// name, and the next run with --backup removes it.
void tst_DbUpdateFaults::unfinishedCopiesAreRemoved()
{
    loadInstallation(m_run);
    const QStringList unfinished{QStringLiteral("data.db.20250101-120000.bak.partial"),
                                 QStringLiteral("data.db.20250101-120000.bak.partial-journal"),
                                 QStringLiteral("profile.db.20250101-120000.bak.partial")};
    for (const QString &name : unfinished + QStringList{QStringLiteral("notes.partial")}) {
        QFile f(file(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("half a copy");
    }
    QCOMPARE(run(m_run, {QStringLiteral("--check"), QStringLiteral("--backup")}).exitCode, 0);
    for (const QString &name : unfinished)
        QVERIFY2(QFileInfo::exists(file(name)), "--check removed a file");
    QCOMPARE(run(m_run, {QStringLiteral("--backup")}).exitCode, 0);
    for (const QString &name : unfinished)
        QVERIFY2(!QFileInfo::exists(file(name)), qPrintable(name));
    QVERIFY(QFileInfo::exists(file(QStringLiteral("notes.partial"))));
    QCOMPARE(QDir(m_run).entryList({QStringLiteral("*.bak")}, QDir::Files).size(), 2);
}

QTEST_GUILESS_MAIN(tst_DbUpdateFaults)
#include "tst_dbupdatefaults.moc"
