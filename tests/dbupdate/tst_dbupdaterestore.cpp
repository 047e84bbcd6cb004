#include "dbupdaterun.h"
#include "installationaccess.h"
#include "testsupport.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtTest/QTest>

#include <csignal>

using namespace testsupport;
using namespace dbupdaterun;

// dbupdate --restore puts the copies of a --backup run back: the
// installation is as it was before the upgrade, the replaced files are kept
// (and can be restored in turn), owner and mode stay; a file another program
// has open is refused with nothing changed; a stale WAL is not replayed
// into the restored file; a signal before the files are switched leaves
// every file as it was; a restore killed between any two of its steps leaves
// every name holding a complete file, and the next --restore finishes it.
class tst_DbUpdateRestore : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip();
    void refusedWhileInUse_data();
    void refusedWhileInUse();
    void staleWalIsNotReplayed();
    void refusedCopies_data();
    void refusedCopies();
    void commandLineSlips_data();
    void commandLineSlips();
    void signalLeavesEveryFileAsItWas();
    void killedBetweenAnyTwoSteps();
    void checkBesideHotJournalChangesNothing();
};

namespace {

QString only(const QString &directory, const QString &pattern)
{
    const QStringList names = QDir(directory).entryList({pattern}, QDir::Files | QDir::Hidden);
    return names.size() == 1 ? QDir(directory).filePath(names.first()) : QString();
}

// The installation's files and everything beside them, with their hashes:
// what "nothing changed" compares.
QMap<QString, QByteArray> directoryState(const QString &directory)
{
    QMap<QString, QByteArray> state;
    for (const QString &name : QDir(directory).entryList(QDir::Files | QDir::Hidden))
        state.insert(name, sha256(QDir(directory).filePath(name)));
    return state;
}

// An installation upgraded with --backup: its files with an owner and mode
// of their own (installationaccess.h), the dumps before and after the
// upgrade.
struct Upgraded
{
    QTemporaryDir dir;
    QMap<QString, QString> before, after;
    QString backup(const char *file) const { return only(dir.path(), QLatin1String(file) + QLatin1String(".*.bak")); }
};

void upgrade(Upgraded &u, bool wal)
{
    loadInstallation(u.dir.path());
    for (const char *file : {"profile.db", "data.db", "qc.db"}) {
        const QString path = u.dir.filePath(QLatin1String(file));
        if (wal)
            QVERIFY(execSql(path, {QStringLiteral("PRAGMA journal_mode=WAL")}));
        QVERIFY(installationaccess::give(path));
        u.before.insert(QLatin1String(file), dump(path));
    }
    QVERIFY(installationaccess::giveFolder(u.dir.path()));
    const Result result = run(u.dir.path(), {QStringLiteral("-q"), QStringLiteral("--backup")});
    QCOMPARE(result.exitCode, 0);
    for (const char *file : {"profile.db", "data.db"})
        u.after.insert(QLatin1String(file), dump(u.dir.filePath(QLatin1String(file))));
    QVERIFY(u.before.value(QStringLiteral("data.db")) != u.after.value(QStringLiteral("data.db")));
}

} // namespace

void tst_DbUpdateRestore::roundTrip()
{
    if (!installationaccess::unavailable().isEmpty())
        QSKIP(qPrintable(installationaccess::unavailable()));
    Upgraded u;
    upgrade(u, false);
    const QString profile = u.dir.filePath(QStringLiteral("profile.db"));
    const QString data = u.dir.filePath(QStringLiteral("data.db"));

    const Result restored = run(u.dir.path(), {QStringLiteral("--restore"), QFileInfo(u.backup("profile.db")).fileName(),
                                               u.backup("data.db")});
    QCOMPARE(restored.exitCode, 0);
    QCOMPARE(restored.warnings, QString());
    QCOMPARE(dump(profile), u.before.value(QStringLiteral("profile.db")));
    QCOMPARE(dump(data), u.before.value(QStringLiteral("data.db")));
    for (const QString &file : {profile, data})
        QVERIFY2(!installationaccess::persists() || installationaccess::has(file), qPrintable(file));
    QVERIFY2(restored.output.contains(QLatin1String("data.db: restored from ")), qPrintable(restored.output));
    QVERIFY2(restored.output.contains(installationaccess::keptWords()), qPrintable(restored.output));

    // The replaced files are the upgraded ones, and restoring them undoes
    // the restore.
    const QString replacedData = only(u.dir.path(), QStringLiteral("data.db.*.replaced"));
    QVERIFY(!replacedData.isEmpty());
    QCOMPARE(dump(replacedData), u.after.value(QStringLiteral("data.db")));
    QVERIFY(restored.output.contains(QLatin1String("to undo: dbupdate --restore ") + QFileInfo(replacedData).fileName()));
    const Result undone = run(u.dir.path(), {QStringLiteral("--restore"), QFileInfo(replacedData).fileName()});
    QCOMPARE(undone.exitCode, 0);
    QCOMPARE(dump(data), u.after.value(QStringLiteral("data.db")));
    QCOMPARE(only(u.dir.path(), QStringLiteral(".*.restoring")), QString());
}

void tst_DbUpdateRestore::refusedWhileInUse_data()
{
    QTest::addColumn<bool>("wal");
    QTest::addColumn<bool>("asNobody");   // restore as another user, who cannot see the holder in /proc
    QTest::newRow("rollback journal, seen in /proc") << false << false;
    QTest::newRow("rollback journal, seen by its lock") << false << true;
    QTest::newRow("WAL, seen in /proc") << true << false;
    QTest::newRow("WAL, seen by its lock") << true << true;
}

void tst_DbUpdateRestore::refusedWhileInUse()
{
    QFETCH(bool, wal);
    QFETCH(bool, asNobody);
    if (!installationaccess::unavailable().isEmpty())
        QSKIP(qPrintable(installationaccess::unavailable()));
    std::unique_ptr<AsNobody> nobody;
    if (asNobody) {
        nobody = std::make_unique<AsNobody>(QStringLiteral(DBUPDATE_PATH));
        if (!nobody->unavailable().isEmpty())
            QSKIP(qPrintable(nobody->unavailable()));
    }
    Upgraded u;
    upgrade(u, wal);
    const QString data = u.dir.filePath(QStringLiteral("data.db"));
    // Another program in a read transaction on data.db (a process of its
    // own: this one reads the files, and closing any descriptor of a file
    // drops all of a process's locks on it).
    QProcess holder;
    holder.start(QStringLiteral(SQLITE3_PATH), {data});
    QVERIFY(holder.waitForStarted());
    holder.write("begin;\nselect count(*) from patient;\nselect 'held';\n");
    QByteArray said;
    while (!said.contains("held") && holder.waitForReadyRead(10000))
        said += holder.readAllStandardOutput();
    QVERIFY(said.contains("held"));
    const QMap<QString, QByteArray> state = directoryState(u.dir.path());

    const QStringList arguments{QStringLiteral("--restore"), u.backup("profile.db"), u.backup("data.db")};
    const Result result = nobody ? runAsNobody(*nobody, u.dir.path(), arguments) : run(u.dir.path(), arguments);
    const QMap<QString, QByteArray> stateAfter = directoryState(u.dir.path());
    holder.write("commit;\n");
    holder.closeWriteChannel();
    holder.waitForFinished();
    QVERIFY2(result.exitCode == 1, qPrintable(result.output + result.warnings));
    QVERIFY2(result.warnings.contains(QLatin1String("data.db: not restored, and nothing was changed: "))
                 && result.warnings.contains(QLatin1String("is in use: "))
                 && result.warnings.contains(QLatin1String("close the workstation application")),
             qPrintable(result.warnings));
    QCOMPARE(result.output, QString());
    QCOMPARE(stateAfter, state);
    QCOMPARE(dump(data), u.after.value(QStringLiteral("data.db")));
}

// The workstation application had data.db open in WAL mode and ended
// without a checkpoint: data.db-wal holds upgraded pages. Copied over by
// hand, the next open would replay them into the restored file; --restore
// folds them into the replaced file instead and leaves no -wal.
void tst_DbUpdateRestore::staleWalIsNotReplayed()
{
    if (!installationaccess::unavailable().isEmpty())
        QSKIP(qPrintable(installationaccess::unavailable()));
    Upgraded u;
    upgrade(u, true);
    const QString data = u.dir.filePath(QStringLiteral("data.db"));
    // A writer that leaves its WAL behind: killed before it checkpoints.
    QProcess writer;
    writer.start(QStringLiteral(SQLITE3_PATH), {data});
    QVERIFY(writer.waitForStarted());
    writer.write("PRAGMA wal_autocheckpoint=0;\ninsert into sex values(99, 'zz', 'after the upgrade');\n"
                 "select 'written';\n");
    QByteArray written;
    while (!written.contains("written") && writer.waitForReadyRead(10000))
        written += writer.readAllStandardOutput();
    QVERIFY(written.contains("written"));
    writer.kill();
    writer.waitForFinished();
    QVERIFY(QFileInfo(data + QLatin1String("-wal")).size() > 0);

    // The check alone writes nothing of the WAL into the file.
    const QMap<QString, QByteArray> beforeCheck = directoryState(u.dir.path());
    QCOMPARE(run(u.dir.path(), {QStringLiteral("--check"), QStringLiteral("--restore"), u.backup("data.db")}).exitCode, 0);
    QCOMPARE(directoryState(u.dir.path()), beforeCheck);

    const Result result = run(u.dir.path(), {QStringLiteral("--restore"), u.backup("data.db")});
    QCOMPARE(result.exitCode, 0);
    QVERIFY(!QFileInfo::exists(data + QLatin1String("-wal")));
    QVERIFY(!QFileInfo::exists(data + QLatin1String("-shm")));
    QCOMPARE(dump(data), u.before.value(QStringLiteral("data.db")));
    // What the WAL held is in the replaced file, which needs no -wal either.
    const QString replaced = only(u.dir.path(), QStringLiteral("data.db.*.replaced"));
    QVERIFY(!QFileInfo::exists(replaced + QLatin1String("-wal")));
    QCOMPARE(selectValue(replaced, QStringLiteral("select name from sex where id = 99")).toString(),
             QStringLiteral("after the upgrade"));
}

void tst_DbUpdateRestore::refusedCopies_data()
{
    QTest::addColumn<QString>("copy");       // file name of the copy
    QTest::addColumn<QByteArray>("content"); // raw bytes; null: a copy of the file named by source
    QTest::addColumn<QString>("source");     // the installation's file the copy is made of
    QTest::addColumn<QString>("change");     // a statement run on the copy
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    const QString profile = QStringLiteral("profile.db"), data = QStringLiteral("data.db");
    QTest::newRow("not a backup's name") << "backup.db" << QByteArray() << profile << QString() << 2
                                         << "begins with the name of the file";
    QTest::newRow("missing") << "profile.db.20260101-000000.bak" << QByteArray("-") << profile << QString() << 1
                             << "does not exist";
    QTest::newRow("a text file") << "data.db.20260101-000000.bak" << QByteArray("patients\n") << QString()
                                 << QString() << 1 << "is no sound database of the workstation";
    QTest::newRow("empty") << "qc.db.20260101-000000.bak" << QByteArray("\0", 0) << QString() << QString() << 1
                           << "holds no tables";
    // (data.db is made a link to a file elsewhere.)
    QTest::newRow("file is a link") << "data.db.20260101-000000.bak" << QByteArray() << data << QString() << 1
                                    << "is a symbolic link to ";
    QTest::newRow("profile.db as data.db") << "data.db.20260101-000000.bak" << QByteArray() << profile << QString()
                                           << 1 << "is a copy of profile.db (it has the profile table), not of data.db";
    QTest::newRow("data.db as profile.db") << "profile.db.20260101-000000.bak" << QByteArray() << data << QString()
                                           << 1 << "is a copy of data.db (it has the patient table), not of profile.db";
    QTest::newRow("profile.db as qc.db") << "qc.db.20260101-000000.bak" << QByteArray() << profile << QString()
                                         << 1 << "is a copy of profile.db";
    QTest::newRow("another database as qc.db")
        << "qc.db.20260101-000000.bak" << QByteArray() << profile << QStringLiteral("drop table profile") << 1
        << "has none of the tables of qc.db (";
    QTest::newRow("data.db without patients") << "data.db.20260101-000000.bak" << QByteArray() << data
                                              << QStringLiteral("drop table patient") << 1
                                              << "has no patient table, so it is no copy of data.db";
    // (Page 2, the root of the grown patient table, is damaged.) One line
    // says so, the next one lists what SQLite's check found.
    QTest::newRow("a damaged copy")
        << "data.db.20260101-000000.bak" << QByteArray() << data
        << QStringLiteral("with recursive n(i) as (select 1000 union all select i + 1 from n where i < 3000) "
                          "insert into patient(id, sampleNo) select i, 'S' || i from n")
        << 1 << "it fails SQLite's check (On tree page 2 cell 0: invalid page number -1, and ";
    QTest::newRow("a newer version") << "data.db.20260101-000000.bak" << QByteArray() << data
                                     << QStringLiteral("create table version(version integer); "
                                                       "insert into version values(7)")
                                     << 1 << "is at version 7, newer than version 2, the newest this dbupdate knows";
}

void tst_DbUpdateRestore::refusedCopies()
{
    QFETCH(QString, copy);
    QFETCH(QByteArray, content);
    QFETCH(QString, source);
    QFETCH(QString, change);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QTemporaryDir dir;
    loadInstallation(dir.path());
    const QString path = dir.filePath(copy);
    if (content.isNull())
        QVERIFY(QFile::copy(dir.filePath(source), path));
    if (QTest::currentDataTag() == QByteArray("file is a link")) {
#ifdef Q_OS_WIN
        QSKIP("QFile::link() makes a shortcut on Windows, which is no link the file system follows");
#endif
        QVERIFY(QDir().mkdir(dir.filePath(QStringLiteral("real"))));
        QVERIFY(QFile::rename(dir.filePath(QStringLiteral("data.db")), dir.filePath(QStringLiteral("real/data.db"))));
        QVERIFY(QFile::link(QStringLiteral("real/data.db"), dir.filePath(QStringLiteral("data.db"))));
    }
    if (!change.isEmpty())
        QVERIFY(execSql(path, change.split(QLatin1String("; "))));
    if (QTest::currentDataTag() == QByteArray("a damaged copy")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(4096 + 8));
        file.write(QByteArray(8, '\xff'));
    }
    if (!content.isNull() && content != "-") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    const QMap<QString, QByteArray> state = directoryState(dir.path());
    const Result result = run(dir.path(), {QStringLiteral("--restore"), copy});
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.warnings.contains(message), qPrintable(result.warnings));
    // The refusal is one line: a damaged copy's details go on a second, the
    // usage on a second.
    const bool twoLines = exitCode == 2 || QTest::currentDataTag() == QByteArray("a damaged copy");
    QVERIFY2(result.warnings.count(QLatin1Char('\n')) == (twoLines ? 2 : 1), qPrintable(result.warnings));
    QCOMPARE(directoryState(dir.path()), state);
}

void tst_DbUpdateRestore::commandLineSlips_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("no copy") << QStringList{QStringLiteral("--restore")} << "--restore needs the copies";
    QTest::newRow("with --backup") << QStringList{QStringLiteral("--restore"), QStringLiteral("--backup"),
                                                  QStringLiteral("profile.db.1.bak")}
                                   << "leave out --backup";
    QTest::newRow("two copies of one file")
        << QStringList{QStringLiteral("--restore"), QStringLiteral("a/profile.db.1.bak"), QStringLiteral("profile.db.2.bak")}
        << "would both replace profile.db";
}

void tst_DbUpdateRestore::commandLineSlips()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QTemporaryDir dir;
    loadInstallation(dir.path());
    QVERIFY(QFile::copy(dir.filePath(QStringLiteral("profile.db")), dir.filePath(QStringLiteral("profile.db.2.bak"))));
    const QMap<QString, QByteArray> state = directoryState(dir.path());
    const Result result = run(dir.path(), arguments);
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.warnings.contains(message), qPrintable(result.warnings));
    QCOMPARE(directoryState(dir.path()), state);
}

// SIGTERM while the large copy is written beside data.db: the restore stops
// with 143, data.db is as it was, and neither the temporary copy nor a
// replaced file is left.
void tst_DbUpdateRestore::signalLeavesEveryFileAsItWas()
{
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data.db"));
    const QString copy = dir.filePath(QStringLiteral("data.db.20260101-000000.bak"));
    sqlite3(copy, "create table patient(id integer primary key, b blob);\n"
                  "with recursive n(i) as (select 1 union all select i + 1 from n where i < 200000) "
                  "insert into patient select i, randomblob(1000) from n;\n");
    sqlite3(data, "create table patient(id integer primary key, b blob);\ninsert into patient values(1, 'now');\n");
    const QByteArray sum = sha256(data);

    if (!cannotSend(SIGTERM).isEmpty())
        QSKIP(qPrintable(cannotSend(SIGTERM)));
    QProcess process;
    startInterruptible(process, dir.path(), {QStringLiteral("--restore"), copy});
    QVERIFY(process.waitForStarted());
    // The moment the copy is being written beside data.db.
    const QStringList sign{QStringLiteral(".data.db.*.restoring")};
    QElapsedTimer waited;
    waited.start();
    bool seen = false;
    while (!seen && process.state() == QProcess::Running && waited.elapsed() < 60000) {
        seen = !QDir(dir.path()).entryList(sign, QDir::Files | QDir::Hidden).isEmpty();
        if (!seen)
            QThread::usleep(200);
    }
    QVERIFY2(seen, "dbupdate ended before it copied the backup");
    const QString unsent = interrupt(process, SIGTERM);
    if (!unsent.isEmpty())
        QSKIP(qPrintable(unsent));
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 143);
    const QString warnings = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(warnings, QStringLiteral("interrupted: data.db left as it was\n"));
    QCOMPARE(sha256(data), sum);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             QStringList({QStringLiteral("data.db"), QStringLiteral("data.db.20260101-000000.bak")}));
}

// The restore of profile.db and data.db killed (SIGKILL, as a power cut
// stops it) after each of its steps in turn: every name always holds a
// complete file with the installation's owner and mode; an upgrade run
// refuses while the restore is unfinished, --check --restore changes
// nothing, and the next --restore finishes it (or, stopped before any file
// changed, removes what it left): both files are restored, or neither.
void tst_DbUpdateRestore::killedBetweenAnyTwoSteps()
{
    if (!installationaccess::unavailable().isEmpty())
        QSKIP(qPrintable(installationaccess::unavailable()));
    Upgraded u;
    upgrade(u, false);
    const QStringList files{QStringLiteral("profile.db"), QStringLiteral("data.db")};
    const QStringList copies{QFileInfo(u.backup("profile.db")).fileName(), QFileInfo(u.backup("data.db")).fileName()};
    const QStringList names = QDir(u.dir.path()).entryList(QDir::Files);
    const auto leftovers = [](const QString &directory, const QString &pattern) {
        return QDir(directory).entryList({pattern}, QDir::Files | QDir::Hidden);
    };
    bool finished = false;
    int step = 1;
    for (; !finished && step < 60; ++step) {
        const QByteArray tag = "killed at step " + QByteArray::number(step);
        QTemporaryDir dir;
        for (const QString &name : names) {
            const QString path = dir.filePath(name);
            QVERIFY(QFile::copy(u.dir.filePath(name), path));
            QVERIFY(installationaccess::give(path));
        }
        const Result killed = runWith({QStringLiteral("DBUPDATE_TEST_KILL_AT=%1").arg(step)}, dir.path(),
                                      QStringList{QStringLiteral("--restore")} + copies);
        finished = killed.exitCode == 0;
        QVERIFY2(finished || killed.exitCode == -1, tag + ": " + killed.warnings.toUtf8());
        for (const QString &file : files) {
            const QString dumped = dump(dir.filePath(file));
            QVERIFY2(dumped == u.before.value(file) || dumped == u.after.value(file),
                     tag + ": " + file.toUtf8() + " is no complete file");
        }
        if (!finished) {
            const bool pending = QFileInfo::exists(dir.filePath(QStringLiteral("dbupdate.restoring")));
            const bool tidy = pending || !leftovers(dir.path(), QStringLiteral("*.restoring")).isEmpty();
            const QMap<QString, QByteArray> state = directoryState(dir.path());
            const Result upgradeCheck = run(dir.path(), {QStringLiteral("--check")});
            if (pending) {
                QCOMPARE(upgradeCheck.exitCode, 1);
                QVERIFY2(upgradeCheck.warnings.contains(QLatin1String("a restore was stopped before it finished")),
                         qPrintable(upgradeCheck.warnings));
            }
            const Result restoreCheck = run(dir.path(), {QStringLiteral("--check"), QStringLiteral("--restore")});
            QVERIFY2(restoreCheck.exitCode == (tidy ? 0 : 2), tag);
            QVERIFY2(directoryState(dir.path()) == state, tag + ": --check changed the folder");
            const Result resumed = run(dir.path(), {QStringLiteral("--restore")});
            QVERIFY2(resumed.exitCode == (tidy ? 0 : 2), tag + ": " + resumed.warnings.toUtf8());
            if (pending)
                QVERIFY2(resumed.output.contains(QLatin1String(" stopped before ")),
                         qPrintable(resumed.output));
        }
        const bool restored = dump(dir.filePath(QStringLiteral("profile.db"))) == u.before.value(QStringLiteral("profile.db"));
        QVERIFY2((dump(dir.filePath(QStringLiteral("data.db"))) == u.before.value(QStringLiteral("data.db"))) == restored,
                 tag + ": one file restored, the other not");
        for (const QString &file : files) {
            QVERIFY2(!installationaccess::persists() || installationaccess::has(dir.filePath(file)), tag);
            const QString replaced = only(dir.path(), file + QLatin1String(".*.replaced"));
            if (restored)
                QVERIFY2(dump(replaced) == u.after.value(file), tag + ": the replaced file is not kept");
            else
                QVERIFY2(replaced.isEmpty(), tag);
        }
        QVERIFY2(leftovers(dir.path(), QStringLiteral("*.restoring")).isEmpty(), tag);
    }
    QVERIFY(finished);
    QVERIFY2(step > 10, "the restore has fewer steps than expected: is the test hook still there?");
}

// A writer killed mid-transaction left profile.db-journal: --check
// --restore only looks (the lock probe would roll the journal back) and
// says what the real restore will do; the real restore plays the journal
// back into the file it keeps as replaced.
void tst_DbUpdateRestore::checkBesideHotJournalChangesNothing()
{
    QTemporaryDir dir;
    loadInstallation(dir.path());
    const QString profile = dir.filePath(QStringLiteral("profile.db"));
    const QString copy = QStringLiteral("profile.db.20260101-000000.bak");
    QVERIFY(QFile::copy(profile, dir.filePath(copy)));
    {
        QProcess writer;
        writer.start(QStringLiteral(SQLITE3_PATH), {profile});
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
    const QString journal = profile + QLatin1String("-journal");
    QVERIFY(QFileInfo(journal).size() > 0);
    const QMap<QString, QByteArray> state = directoryState(dir.path());

    const Result check = run(dir.path(), {QStringLiteral("--check"), QStringLiteral("--restore"), copy});
    QCOMPARE(check.exitCode, 0);
    QCOMPARE(directoryState(dir.path()), state);
    QVERIFY2(check.output.contains(QLatin1String("the journal left beside it by a program that stopped would first "
                                                 "be played back into it")), qPrintable(check.output));

    const Result real = run(dir.path(), {QStringLiteral("--restore"), copy});
    QCOMPARE(real.exitCode, 0);
    QVERIFY(!QFileInfo::exists(journal));
    const QString replaced = only(dir.path(), QStringLiteral("profile.db.*.replaced"));
    QVERIFY(!replaced.isEmpty());
    QVERIFY(!QFileInfo::exists(replaced + QLatin1String("-journal")));
    QCOMPARE(selectValue(replaced, QStringLiteral("select count(*) from profile where name like 'unfinished%'")).toInt(), 0);
    QCOMPARE(dump(profile), dump(dir.filePath(copy)));
}

QTEST_GUILESS_MAIN(tst_DbUpdateRestore)
#include "tst_dbupdaterestore.moc"
