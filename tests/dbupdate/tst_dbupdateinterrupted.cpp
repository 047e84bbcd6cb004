#include "dbupdaterun.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QElapsedTimer>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <QtCore/QThread>

#include <csignal>

using namespace dbupdaterun;

// dbupdate killed at random moments while it upgrades a large data.db, then
// simply run again: the result must equal a clean upgrade of the same files.
// And dbupdate stopped by SIGINT, SIGTERM or SIGHUP while it writes data.db
// or its backup: the file is left exactly as it was, without a journal or an
// unfinished copy, and the run says so and ends with 128 + the signal,
// even when the signal comes just before the commit. A reader of the
// report that went away does not stop the upgrade, and an --init killed at
// any step is finished by running it again.
class tst_DbUpdateInterrupted : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killedAndRerun();
    void signalLeavesFileAsItWas_data();
    void signalLeavesFileAsItWas();
    void signalEndsTheWaitForALock();
    void signalJustBeforeCommitKeepsTheFile();
    void closedOutputDoesNotStopTheUpgrade();
    void initKilledAtEveryStepIsFinishedByARerun();

private:
    void makeInstallation(const QString &dir);
    QByteArray fingerprint(const QString &dir);

    QTemporaryDir m_template;   // the old installation, made once
    QByteArray m_clean;         // fingerprint of its clean upgrade
    qint64 m_cleanMs = 0;
};

void tst_DbUpdateInterrupted::makeInstallation(const QString &dir)
{
    for (const char *name : {"profile.db", "data.db", "qc.db"})
        QVERIFY(QFile::copy(m_template.filePath(QLatin1String(name)), dir + QLatin1Char('/') + QLatin1String(name)));
}

// Every table's declaration and rows, order-independent; rewritten reagent
// rows get new ids on every run, so their ids are left out.
QByteArray tst_DbUpdateInterrupted::fingerprint(const QString &dir)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const char *name : {"profile.db", "data.db", "qc.db"}) {
        QString text = dump(dir + QLatin1Char('/') + QLatin1String(name));
        text.replace(QRegularExpression(QStringLiteral("INSERT INTO reagent VALUES\\(\\d+,")),
                     QStringLiteral("INSERT INTO reagent VALUES(#,"));
        QStringList lines = text.split(QLatin1Char('\n'));
        lines.sort();
        hash.addData(lines.join(QLatin1Char('\n')).toUtf8());
    }
    return hash.result().toHex();
}

void tst_DbUpdateInterrupted::initTestCase()
{
    QVERIFY(m_template.isValid());
    loadExample(m_template.filePath(QStringLiteral("profile.db")), QStringLiteral("profile-v0.sql"));
    loadExample(m_template.filePath(QStringLiteral("data.db")), QStringLiteral("data-v0.sql"));
    loadExample(m_template.filePath(QStringLiteral("qc.db")), QStringLiteral("qc.sql"));
    // 50,000 more rows in each lookup table and 50,000 more patients; 5,000
    // under Windows, where the sqlite3 shell's dumps of the files, which the
    // test compares, pass far more slowly through the pipe.
#ifdef Q_OS_WIN
    const QByteArray last = "5099";
#else
    const QByteArray last = "50099";
#endif
    QByteArray more = "begin;\n";
    for (const char *table : {"department", "sex", "treatmentRoom", "diagnosis", "doctor", "operator"})
        more += "with recursive n(i) as (select 100 union all select i + 1 from n where i < " + last + ") insert into "
            + QByteArray(table) + "(id, abbr, name) select i, 'Abbr' || i, 'Name ' || i from n;\n";
    more += "with recursive n(i) as (select 100 union all select i + 1 from n where i < " + last + ") "
            "insert into patient(id, sampleNo, date, name) select i, i % 300, date('2026-01-01', '+' || (i % 365) || ' days'), 'P' || i from n;\n"
            "commit;\n";
    sqlite3(m_template.filePath(QStringLiteral("data.db")), more);

    QTemporaryDir clean;
    makeInstallation(clean.path());
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(run(clean.path()).exitCode, 0);
    m_cleanMs = timer.elapsed();
    m_clean = fingerprint(clean.path());
    qInfo("clean upgrade: %lld ms", m_cleanMs);
}

void tst_DbUpdateInterrupted::killedAndRerun()
{
    const quint32 seed = QRandomGenerator::global()->generate();
    qInfo("seed %u", seed);
    QRandomGenerator random(seed);
    int killedMidway = 0;
    // Fewer under Windows, where every start and dump of a program takes
    // far longer (wine).
#ifdef Q_OS_WIN
    const int attempts = 3;
#else
    const int attempts = 8;
#endif
    for (int attempt = 0; attempt < attempts; ++attempt) {
        QTemporaryDir dir;
        makeInstallation(dir.path());

        QProcess process;
        process.setWorkingDirectory(dir.path());
        process.start(QStringLiteral(DBUPDATE_PATH), QStringList());
        QVERIFY(process.waitForStarted());
        const int delay = int(random.bounded(quint32(m_cleanMs * 9 / 10 + 1)));
        if (!process.waitForFinished(delay)) {
            process.kill();   // SIGKILL (TerminateProcess on Windows)
            ++killedMidway;
        }
        process.waitForFinished();

        const Result rerun = run(dir.path());
        QCOMPARE(rerun.exitCode, 0);
        QCOMPARE(fingerprint(dir.path()), m_clean);
    }
    qInfo("%d of %d runs killed before they ended", killedMidway, attempts);
}

void tst_DbUpdateInterrupted::signalLeavesFileAsItWas_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("duringBackup");   // else during data.db's transaction
    QTest::newRow("SIGINT in the transaction") << int(SIGINT) << 130 << false;
    QTest::newRow("SIGTERM in the transaction") << int(SIGTERM) << 143 << false;
    QTest::newRow("SIGHUP in the transaction") << int(SIGHUP) << 129 << false;
    QTest::newRow("SIGINT in the backup") << int(SIGINT) << 130 << true;
    QTest::newRow("SIGTERM in the backup") << int(SIGTERM) << 143 << true;
}

void tst_DbUpdateInterrupted::signalLeavesFileAsItWas()
{
    QFETCH(int, signal);
    QFETCH(int, exitCode);
    QFETCH(bool, duringBackup);
    if (!cannotSend(signal).isEmpty())
        QSKIP(qPrintable(cannotSend(signal)));
    QTemporaryDir dir;
    makeInstallation(dir.path());
    const QString data = dir.filePath(QStringLiteral("data.db"));
    const QString before = dump(data);
    const QByteArray sum = sha256(data);
    const QByteArray qc = sha256(dir.filePath(QStringLiteral("qc.db")));

    QProcess process;
    startInterruptible(process, dir.path(), duringBackup ? QStringList{QStringLiteral("--backup")} : QStringList());
    QVERIFY(process.waitForStarted());
    // The moment data.db's transaction writes (its journal appears), or its
    // copy is being written.
    const QStringList sign = duringBackup ? QStringList{QStringLiteral("data.db.*.partial")}
                                          : QStringList{QStringLiteral("data.db-journal")};
    QElapsedTimer waited;
    waited.start();
    bool seen = false;
    while (!seen && process.state() == QProcess::Running && waited.elapsed() < 60000) {
        seen = !QDir(dir.path()).entryList(sign, QDir::Files).isEmpty();
        if (!seen)
            QThread::usleep(200);
    }
    QVERIFY2(seen, "dbupdate ended before it wrote data.db");
    const QString unsent = interrupt(process, signal);
    if (!unsent.isEmpty())
        QSKIP(qPrintable(unsent));
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    const QString warnings = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(warnings.split(QLatin1Char('\n'), Qt::SkipEmptyParts).last() == QLatin1String("interrupted: data.db left as it was"),
             qPrintable(warnings));
    QCOMPARE(warnings.count(QLatin1String("interrupted")), 1);

    QCOMPARE(sha256(data), sum);
    QCOMPARE(sha256(dir.filePath(QStringLiteral("qc.db"))), qc);
    QCOMPARE(dump(data), before);
    const QStringList left = QDir(dir.path()).entryList(QDir::Files);
    QVERIFY2(!left.contains(QStringLiteral("data.db-journal")), qPrintable(left.join(QLatin1Char(' '))));
    QVERIFY2(QDir(dir.path()).entryList({QStringLiteral("*.partial*")}, QDir::Files).isEmpty(),
             qPrintable(left.join(QLatin1Char(' '))));
    // A copy under the .bak name is always whole.
    for (const QString &bak : QDir(dir.path()).entryList({QStringLiteral("data.db.*.bak")}, QDir::Files))
        QCOMPARE(dump(dir.filePath(bak)), before);

    // Run again, it completes.
    QCOMPARE(run(dir.path()).exitCode, 0);
}

// Ctrl-C while dbupdate waits for a file another program holds: the wait
// ends at once, and nothing was changed.
void tst_DbUpdateInterrupted::signalEndsTheWaitForALock()
{
    if (!cannotSend(SIGINT).isEmpty())
        QSKIP(qPrintable(cannotSend(SIGINT)));
    QTemporaryDir dir;
    makeInstallation(dir.path());
    const QByteArray profile = sha256(dir.filePath(QStringLiteral("profile.db")));
    QProcess holder;   // a second program holding data.db's write lock
    holder.start(QStringLiteral(SQLITE3_PATH), {dir.filePath(QStringLiteral("data.db"))});
    QVERIFY(holder.waitForStarted());
    holder.write("begin immediate;\ninsert into version values(9);\nselect 'holding';\n");
    QVERIFY(holder.waitForReadyRead(10000));

    QProcess process;
    startInterruptible(process, dir.path(), QStringList());
    QVERIFY(process.waitForStarted());
    QThread::msleep(1000);
    QElapsedTimer timer;
    timer.start();
    const QString unsent = interrupt(process, SIGINT);
    if (!unsent.isEmpty())
        QSKIP(qPrintable(unsent));
    QVERIFY(process.waitForFinished(10000));
    const qint64 afterSignal = timer.elapsed();
    holder.write("rollback;\n.quit\n");
    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(10000));

    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 130);
    // Every file was left as it was, not only the one being checked.
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()),
             QStringLiteral("interrupted: data.db left as it was\ninterrupted: profile.db left as it was\n"
                            "interrupted: qc.db left as it was\n"));
    QVERIFY2(afterSignal < 3000, qPrintable(QString::number(afterSignal)));   // not the rest of the 5 s wait
    QCOMPARE(sha256(dir.filePath(QStringLiteral("profile.db"))), profile);
}

// SIGTERM at the last moment before profile.db's COMMIT: the run ends with
// 143 and every file is as it was.
void tst_DbUpdateInterrupted::signalJustBeforeCommitKeepsTheFile()
{
    QTemporaryDir dir;
    loadInstallation(dir.path());
    QMap<QString, QByteArray> sums;
    for (const char *name : {"profile.db", "data.db", "qc.db"})
        sums.insert(QLatin1String(name), sha256(dir.filePath(QLatin1String(name))));
    const Result result = runWith({QStringLiteral("DBUPDATE_TEST_SIGTERM_AT=commit")}, dir.path());
    QCOMPARE(result.exitCode, 143);
    QVERIFY2(result.warnings.contains(QLatin1String("interrupted: profile.db left as it was")), qPrintable(result.warnings));
    for (auto it = sums.cbegin(); it != sums.cend(); ++it)
        QCOMPARE(sha256(dir.filePath(it.key())), it.value());
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("profile.db-journal"))));
}

// dbupdate --backup | true: the reader is gone before the first line. The
// upgrade still runs to its end (no SIGPIPE inside profile.db's
// transaction), and the report is saved with the copies.
void tst_DbUpdateInterrupted::closedOutputDoesNotStopTheUpgrade()
{
#ifdef Q_OS_WIN
    QSKIP("Windows has no SIGPIPE, and the pipe the test closes is made by a POSIX shell");
#endif
    QTemporaryDir dir;
    loadInstallation(dir.path());
    const Result result = run(dir.path(), {QStringLiteral("--backup")},
                              {QStringLiteral("bash"), QStringLiteral("-c"),
                               QStringLiteral("\"$0\" \"$@\" 2>&1 | true; exit ${PIPESTATUS[0]}")});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(sqlite3(dir.filePath(QStringLiteral("profile.db")), "select version from version;\n"), QStringLiteral("1\n"));
    QCOMPARE(sqlite3(dir.filePath(QStringLiteral("data.db")), "select version from version;\n"), QStringLiteral("2\n"));
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("profile.db-journal"))));
    QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("dbupdate.*.report.txt")}, QDir::Files).size(), 1);
}

// --init killed (SIGKILL) after each of its steps in turn: the folder holds
// either nothing of the installation or the hidden folder of the unfinished
// --init beside complete files; an upgrade run refuses it, and --init run
// again finishes the installation, the same as an --init never stopped.
void tst_DbUpdateInterrupted::initKilledAtEveryStepIsFinishedByARerun()
{
    QTemporaryDir reference;
    QCOMPARE(run(reference.path(), {QStringLiteral("--init")}).exitCode, 0);
    QMap<QString, QString> made;
    for (const char *name : {"profile.db", "data.db", "qc.db"})
        made.insert(QLatin1String(name), dump(reference.filePath(QLatin1String(name))));
    bool finished = false;
    int step = 1;
    for (; !finished && step < 30; ++step) {
        const QByteArray tag = "killed at step " + QByteArray::number(step);
        QTemporaryDir dir;
        const Result killed = runWith({QStringLiteral("DBUPDATE_TEST_KILL_AT=%1").arg(step)}, dir.path(),
                                      {QStringLiteral("--init")});
        finished = killed.exitCode == 0;
        QVERIFY2(finished || killed.exitCode == -1, tag + ": " + killed.warnings.toUtf8());
        if (!finished) {
            const QStringList left = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
            for (const QString &name : left) {
                if (name != QLatin1String(".dbupdate-init"))
                    QVERIFY2(dump(dir.filePath(name)) == made.value(name), tag + ": " + name.toUtf8() + " is incomplete");
            }
            const bool pending = left.contains(QLatin1String(".dbupdate-init"));
            if (pending) {
                const Result upgrade = run(dir.path());
                QVERIFY2(upgrade.exitCode == 1 && upgrade.warnings.contains(QLatin1String("an --init was stopped")),
                         tag + ": " + upgrade.warnings.toUtf8());
            }
            // Killed after its last change, the installation is complete.
            if (pending || left.isEmpty()) {
                const Result rerun = run(dir.path(), {QStringLiteral("--init")});
                QVERIFY2(rerun.exitCode == 0, tag + ": " + rerun.warnings.toUtf8());
            }
        }
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                 (QStringList{QStringLiteral("data.db"), QStringLiteral("profile.db"), QStringLiteral("qc.db")}));
        for (auto it = made.cbegin(); it != made.cend(); ++it)
            QVERIFY2(dump(dir.filePath(it.key())) == it.value(), tag);
    }
    QVERIFY(finished);
    QVERIFY2(step > 5, "--init has fewer steps than expected: is the test hook still there?");
}

QTEST_GUILESS_MAIN(tst_DbUpdateInterrupted)
#include "tst_dbupdateinterrupted.moc"
