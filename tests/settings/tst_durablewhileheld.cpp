#include <analysisresult.h>
#include <profile.h>

#include "testsupport.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtTest/QTest>

#include <atomic>
#include <thread>

using namespace testsupport;

// A worker thread's first use of a file that another program holds for a
// moment: the write waits for the file within the busy time-out and is
// reported as saved, so it must have been committed with synchronous=EXTRA
// like every other commit of Core (FULL does not survive a power cut in
// rollback-journal mode). Held past the busy time-out, the connection cannot
// be made durable, and the write must not go on once the file is free.
class tst_DurableWhileHeld : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void firstWriteOnThreadWhileFileHeld_data();
    void firstWriteOnThreadWhileFileHeld();
    void firstWriteOnThreadHeldPastTimeout_data();
    void firstWriteOnThreadHeldPastTimeout();

private:
    WorkingDirectory m_dir;
};

void tst_DurableWhileHeld::initTestCase()
{
    QVERIFY(createStoreFiles({QStringLiteral("create table curve(patientId integer, item text, curve blob)")}));
    Profile::instance();
}

void tst_DurableWhileHeld::firstWriteOnThreadWhileFileHeld_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("connectionPrefix");
    QTest::newRow("setValue") << QStringLiteral("profile.db") << QStringLiteral("profile/store/thread-");
    QTest::newRow("curve save") << QStringLiteral("data.db") << QStringLiteral("data/thread-");
}

void tst_DurableWhileHeld::firstWriteOnThreadWhileFileHeld()
{
    QFETCH(QString, file);
    QFETCH(QString, connectionPrefix);

    QProcess shell;
    shell.start(QStringLiteral(SQLITE3_PATH), {file});
    QVERIFY(shell.waitForStarted());
    shell.write("begin exclusive;\nselect 'held';\n");
    QVERIFY(shell.waitForReadyRead(5000));

    bool saved = false;
    int synchronous = -1;
    std::thread worker([&] {
        if (file == QLatin1String("profile.db")) {
            saved = Profile::instance().setValue(QStringLiteral("durable"), 1);
        } else {
            ClotCurve curve;
            curve.append(0.0, 0.1, {1.0, 2.0});
            saved = curve.save(1, QStringLiteral("PT"));
        }
        // The connection the write used, as it was when it committed (a getter
        // would try the pragma again and hide what the commit ran with).
        for (const QString &name : QSqlDatabase::connectionNames()) {
            if (!name.startsWith(connectionPrefix))
                continue;
            QSqlQuery query(QSqlDatabase::database(name, false));
            if (query.exec(QStringLiteral("pragma synchronous")) && query.next())
                synchronous = query.value(0).toInt();
        }
    });
    QTest::qWait(500);   // the worker is waiting for the file now
    shell.write("commit;\n.quit\n");
    QVERIFY(shell.waitForFinished(5000));
    worker.join();

    QVERIFY(saved);
    QCOMPARE(synchronous, 3);   // EXTRA
}

void tst_DurableWhileHeld::firstWriteOnThreadHeldPastTimeout_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("setValue") << QStringLiteral("profile.db");
    QTest::newRow("curve save") << QStringLiteral("data.db");
}

// The file is held past the 5 s busy time-out that setting synchronous=EXTRA
// waits, and released in the middle of the busy time-out the write's own
// statement would wait next: a write that went on without the durable
// setting would be committed then, and reported as saved. It must be
// refused instead, name the holder, and leave the file as it was.
void tst_DurableWhileHeld::firstWriteOnThreadHeldPastTimeout()
{
    QFETCH(QString, file);
    const bool setting = file == QLatin1String("profile.db");
    const QString countStatement = setting
        ? QStringLiteral("select count(*) from profile where name = 'held'")
        : QStringLiteral("select count(*) from curve where item = 'HELD'");
    const QVariant countBefore = selectValue(file, countStatement);

    QProcess shell;
    shell.start(QStringLiteral(SQLITE3_PATH), {file});
    QVERIFY(shell.waitForStarted());
    shell.write("begin exclusive;\nselect 'held';\n");
    QVERIFY(shell.waitForReadyRead(5000));

    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    bool saved = true;
    QString error;
    std::thread worker([&] {
        started = true;
        if (setting) {
            saved = Profile::instance().setValue(QStringLiteral("held"), 1);
            error = Profile::instance().lastError();
        } else {
            ClotCurve curve;
            curve.append(0.0, 0.1, {1.0, 2.0});
            saved = curve.save(1, QStringLiteral("HELD"));
            error = ClotCurve::lastError();
        }
        done = true;
    });
    // The durable setting gives up at 5 s; a statement after it would wait
    // until 10 s. Released at 7.5 s, or as soon as the write has returned.
    while (!started)
        std::this_thread::yield();
    QElapsedTimer held;
    held.start();
    while (!done && held.elapsed() < 7500)
        QTest::qWait(50);
    shell.write("rollback;\n.quit\n");
    const bool shellEnded = shell.waitForFinished(5000);
    worker.join();
    QVERIFY(shellEnded);

    QVERIFY2(!saved, "written although the connection could not be made durable");
    QVERIFY2(error.contains(QLatin1String("the file is locked: database is locked"))
                 && error.contains(QLatin1String("the file is in use by another program")),
             qPrintable(error));
    QCOMPARE(selectValue(file, countStatement), countBefore);
}

QTEST_GUILESS_MAIN(tst_DurableWhileHeld)
#include "tst_durablewhileheld.moc"
