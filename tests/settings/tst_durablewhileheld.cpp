#include <analysisresult.h>
#include <profile.h>

#include "testsupport.h"

#include <QtCore/QProcess>
#include <QtTest/QTest>

#include <thread>

using namespace testsupport;

// A worker thread's first use of a file that another program holds for a
// moment: the write waits for the file within the busy time-out and is
// reported as saved, so it must have been committed with synchronous=EXTRA
// like every other commit of Core (FULL does not survive a power cut in
// rollback-journal mode).
class tst_DurableWhileHeld : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void firstWriteOnThreadWhileFileHeld_data();
    void firstWriteOnThreadWhileFileHeld();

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

QTEST_GUILESS_MAIN(tst_DurableWhileHeld)
#include "tst_durablewhileheld.moc"
