#include "dbupdaterun.h"
#include "testsupport.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtTest/QTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;
using namespace dbupdaterun;

// dbupdate --restore puts the copies of a --backup run back: the
// installation is as it was before the upgrade, the replaced files are kept
// (and can be restored in turn), owner and mode stay; a file another program
// has open is refused with nothing changed; a stale WAL is not replayed
// into the restored file; a signal before the files are switched leaves
// every file as it was.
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
};

namespace {

const uid_t nobody = 65534;

QString only(const QString &directory, const QString &pattern)
{
    const QStringList names = QDir(directory).entryList({pattern}, QDir::Files | QDir::Hidden);
    return names.size() == 1 ? QDir(directory).filePath(names.first()) : QString();
}

struct stat statOf(const QString &file)
{
    struct stat info {};
    ::stat(QFile::encodeName(file).constData(), &info);
    return info;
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

// An installation upgraded with --backup: its files owned by nobody with mode
// 0640 (the test runs as root), the dumps before and after the upgrade.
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
        QCOMPARE(::chown(QFile::encodeName(path).constData(), nobody, nobody), 0);
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0640), 0);
        u.before.insert(QLatin1String(file), dump(path));
    }
    QCOMPARE(::chown(QFile::encodeName(u.dir.path()).constData(), nobody, nobody), 0);
    const Result result = run(u.dir.path(), {QStringLiteral("-q"), QStringLiteral("--backup")});
    QCOMPARE(result.exitCode, 0);
    for (const char *file : {"profile.db", "data.db"})
        u.after.insert(QLatin1String(file), dump(u.dir.filePath(QLatin1String(file))));
    QVERIFY(u.before.value(QStringLiteral("data.db")) != u.after.value(QStringLiteral("data.db")));
}

} // namespace

void tst_DbUpdateRestore::roundTrip()
{
    if (::geteuid() != 0)
        QSKIP("needs root to give the files another owner");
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
    for (const QString &file : {profile, data}) {
        QCOMPARE(statOf(file).st_uid, nobody);
        QCOMPARE(statOf(file).st_gid, gid_t(nobody));
        QCOMPARE(statOf(file).st_mode & 07777, mode_t(0640));
    }
    QVERIFY2(restored.output.contains(QLatin1String("data.db: restored from ")), qPrintable(restored.output));
    QVERIFY(restored.output.contains(QLatin1String("owner nobody:nogroup and mode 0640 kept")));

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
    if (::geteuid() != 0)
        QSKIP("needs root to run the restore as another user");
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
    if (::geteuid() != 0)
        QSKIP("needs root to give the files another owner");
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
    QTest::addColumn<QString>("copy");       // file name of the copy, made by the row's statement
    QTest::addColumn<QByteArray>("content"); // raw bytes; empty: a copy of profile.db
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::newRow("not a backup's name") << "backup.db" << QByteArray() << 2 << "begins with the name of the file";
    QTest::newRow("missing") << "profile.db.20260101-000000.bak" << QByteArray("-") << 1 << "does not exist";
    QTest::newRow("a text file") << "data.db.20260101-000000.bak" << QByteArray("patients\n") << 1
                                 << "is no sound database of the workstation";
    QTest::newRow("empty") << "qc.db.20260101-000000.bak" << QByteArray("\0", 0) << 1 << "holds no tables";
    // (data.db is made a link to a file elsewhere.)
    QTest::newRow("file is a link") << "data.db.20260101-000000.bak" << QByteArray() << 1 << "is a symbolic link to ";
}

void tst_DbUpdateRestore::refusedCopies()
{
    QFETCH(QString, copy);
    QFETCH(QByteArray, content);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QTemporaryDir dir;
    loadInstallation(dir.path());
    const QString path = dir.filePath(copy);
    if (QTest::currentDataTag() == QByteArray("file is a link")) {
        QVERIFY(QDir().mkdir(dir.filePath(QStringLiteral("real"))));
        QVERIFY(QFile::rename(dir.filePath(QStringLiteral("data.db")), dir.filePath(QStringLiteral("real/data.db"))));
        QVERIFY(QFile::link(QStringLiteral("real/data.db"), dir.filePath(QStringLiteral("data.db"))));
    }
    if (content.isNull())
        QVERIFY(QFile::copy(dir.filePath(QStringLiteral("profile.db")), path));
    else if (content != "-") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    const QMap<QString, QByteArray> state = directoryState(dir.path());
    const Result result = run(dir.path(), {QStringLiteral("--restore"), copy});
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.warnings.contains(message), qPrintable(result.warnings));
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

    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.start(QStringLiteral(DBUPDATE_PATH), {QStringLiteral("--restore"), copy});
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
    ::kill(pid_t(process.processId()), SIGTERM);   // the process this test started
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 143);
    const QString warnings = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(warnings, QStringLiteral("interrupted: data.db left as it was\n"));
    QCOMPARE(sha256(data), sum);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             QStringList({QStringLiteral("data.db"), QStringLiteral("data.db.20260101-000000.bak")}));
}

QTEST_GUILESS_MAIN(tst_DbUpdateRestore)
#include "tst_dbupdaterestore.moc"
