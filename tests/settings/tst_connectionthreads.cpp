/*
 * Checks that Profile's single instance hands each worker thread connections of its own, and that
 * result texts, clot curves and sample numbers made on worker threads match what the main thread
 * expects. initTestCase must run first: it writes the store files into a working directory kept
 * for the whole run and builds the instance, so every later slot shares those files and
 * connections. Failures inside a thread are counted in atomics or captured variables and compared
 * only after the join. The slots also check that every connection commits with synchronous 3, and
 * that a second Profile on another file leaves the instance's names and file alone.
 */
#include <analysisresult.h>
#include <kaglobal.h>
#include <profile.h>

#include "testsupport.h"

#include <QtTest/QTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace testsupport;

// Core's database work and result texts on worker threads, through
// Profile::instance() built on the main thread: each thread gets its own
// clones of the connections, and the typed settings behind the result marks
// may be read for the first time by several threads at once. Runs under
// ThreadSanitizer in CI.
class tst_ConnectionThreads : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void gettersGiveEachThreadItsConnection();
    void resultTextsFromWorkerThreads();
    void curvesAndSampleNumbersFromWorkerThreads();
    void everyConnectionSyncsExtra();
    void secondStoreTakesNothingFromInstance();
    void resultMarksFollowSetValue();

private:
    // Lives as long as the test object, so every slot works on the files initTestCase creates
    // there.
    WorkingDirectory m_dir;
};

void tst_ConnectionThreads::initTestCase()
{
    QStringList data{QStringLiteral("create table curve(patientId integer, item text, curve blob)"),
                     QStringLiteral("create table patient(id integer primary key, sampleNo text, date text)")};
    // Five patients, so the count query below expects 5 and nextSampleNo for this date expects 6.
    for (int i = 1; i <= 5; ++i)
        data << QStringLiteral("insert into patient(sampleNo, date) values('%1', '2026-03-01')").arg(i);
    QVERIFY(createStoreFiles(data));
    // Built here, on the main thread, before any worker touches it.
    Profile::instance();
}

void tst_ConnectionThreads::gettersGiveEachThreadItsConnection()
{
    Profile &profile = Profile::instance();
    QCOMPARE(profile.database().connectionName(), QStringLiteral("profile"));
    QCOMPARE(profile.dataDatabase().connectionName(), QStringLiteral("data"));
    QStringList names;
    bool open = false;
    std::thread([&] {
        const QSqlDatabase connections[] = {profile.database(), profile.dataDatabase(), profile.qcDatabase()};
        // Starts true and is and-ed with each connection's state and with the query's result, so
        // any single failure leaves it false.
        open = true;
        for (const QSqlDatabase &db : connections) {
            names << db.connectionName();
            open = open && db.isOpen();
        }
        // Usable here, and on the same file.
        QSqlQuery query(connections[1]);
        // connections[1] is the data clone; finding the five rows inserted in initTestCase shows
        // the clone opened the same file.
        open = open && query.exec(QStringLiteral("select count(*) from patient")) && query.next()
            && query.value(0).toInt() == 5;
    }).join();
    QVERIFY(open);
    QCOMPARE(names.size(), 3);
    for (int i = 0; i < 3; ++i)
        QVERIFY2(names[i].startsWith(QStringList{QStringLiteral("profile/"), QStringLiteral("data/"),
                                                 QStringLiteral("qc/")}[i]),
                 qPrintable(names[i]));
    // The clones went away with their thread.
    for (const QString &name : std::as_const(names))
        QVERIFY(!QSqlDatabase::contains(name));
}

void tst_ConnectionThreads::resultTextsFromWorkerThreads()
{
    AnalysisResult result;
    result.setValue(12.5);
    result.setFlags(ka::ManualInputFlag | ka::DilutionResultFlag | ka::UpperMarkLimitFlag);
    // The leading M is the manual-input mark, read from the settings. This slot is declared before
    // resultMarksFollowSetValue, which changes that mark to H, so QtTest runs it while the mark is
    // still M.
    const QString expected = QStringLiteral("M! 12.50 ↑");

    constexpr int threadCount = 3;
    // Holds every thread spinning until all are created, so their first toString() calls overlap.
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // Each thread its own copy: the result's record is shared.
        threads.emplace_back([&, copy = result] {
            while (!go.load()) {}
            for (int i = 0; i < 2000; ++i) {
                if (copy.toString() != expected)
                    ++wrong;
            }
        });
    }
    go = true;
    for (auto &thread : threads)
        thread.join();
    QCOMPARE(wrong.load(), 0);
}

void tst_ConnectionThreads::curvesAndSampleNumbersFromWorkerThreads()
{
    constexpr int threadCount = 4;
    constexpr int curvesPerThread = 25;
    WarningCapture capture;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // Patient ids are 1000*(t+1)+i. For example, thread 2 and curve 7 give 3007, so no two
        // threads save the same curve row.
        threads.emplace_back([&, t] {
            for (int i = 0; i < curvesPerThread; ++i) {
                ClotCurve curve;
                curve.append(0.0, 0.1, {double(t), double(i), 3.5});
                const int patient = 1000 * (t + 1) + i;
                curve.save(patient, QStringLiteral("PT"));
                ClotCurve loaded;
                loaded.load(patient, QStringLiteral("PT"));
                if (loaded.toBuffer() != curve.toBuffer())
                    ++wrong;
                // Saves go to the curve table and leave patient rows untouched, so the next number
                // for that date stays 6 on every call.
                if (nextSampleNo(QDate(2026, 3, 1)) != 6)
                    ++wrong;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    QCOMPARE(wrong.load(), 0);
    QCOMPARE(capture.warnings(), QStringList());
    // Four threads times 25 curves give 100 rows, one per save.
    QCOMPARE(selectValue(QStringLiteral("data.db"), QStringLiteral("select count(*) from curve")).toInt(),
             threadCount * curvesPerThread);
}

// Every connection Core opens, on the main thread and the clones of a
// worker thread, commits with synchronous=EXTRA (3).
void tst_ConnectionThreads::everyConnectionSyncsExtra()
{
    Profile &profile = Profile::instance();
    const auto synchronous = [](const QString &name) {
        QSqlQuery query(QSqlDatabase::database(name, false));
        return query.exec(QStringLiteral("pragma synchronous")) && query.next() ? query.value(0).toInt() : -1;
    };
    QStringList wrong;
    int workerConnections = 0;
    std::thread([&] {
        // Snapshot taken first, so only connections opened by this thread are counted below.
        const QStringList before = QSqlDatabase::connectionNames();
        profile.database();
        profile.dataDatabase();
        profile.qcDatabase();
        // With the three getter clones this should make four new connections, the count checked
        // after the join.
        profile.setValue(QStringLiteral("worker"), 1);   // the store's own connection
        for (const QString &name : QSqlDatabase::connectionNames()) {
            if (before.contains(name))
                continue;
            ++workerConnections;
            if (synchronous(name) != 3)
                wrong << name;
        }
    }).join();
    QCOMPARE(workerConnections, 4);
    const QStringList names = QSqlDatabase::connectionNames();
    // The main thread's three connections are checked as well as the worker's.
    QVERIFY(names.contains(QStringLiteral("profile")) && names.contains(QStringLiteral("data"))
            && names.contains(QStringLiteral("qc")));
    for (const QString &name : names) {
        if (synchronous(name) != 3)
            wrong << name;
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char(' '))));
}

// Another store on another file neither takes the single store's
// connection names nor its file, also after it is gone.
void tst_ConnectionThreads::secondStoreTakesNothingFromInstance()
{
    Profile &profile = Profile::instance();
    QVERIFY(execSql(QStringLiteral("other.db"),
                    {QStringLiteral("create table profile(name text primary key, value)")}));
    {
        // Scoped, so the checks after the braces see the instance once the other store is
        // destroyed.
        Profile other(QStringLiteral("other.db"));
        QVERIFY(other.setValue(QStringLiteral("where"), QStringLiteral("other")));
        QVERIFY(profile.setValue(QStringLiteral("where"), QStringLiteral("instance")));
    }
    QVERIFY(profile.setValue(QStringLiteral("after"), QStringLiteral("instance")));
    QCOMPARE(profile.database().connectionName(), QStringLiteral("profile"));
    // databaseName is in file-URI form; toLocalFile() turns it back into the plain path.
    QCOMPARE(QUrl(profile.database().databaseName()).toLocalFile(), QStringLiteral("profile.db"));
    QCOMPARE(profile.dataDatabase().connectionName(), QStringLiteral("data"));
    // Both rows hold "instance": one written while the other store existed, one after it was gone.
    QCOMPARE(selectRows(QStringLiteral("profile.db"),
                        QStringLiteral("select value from profile where name in ('where', 'after')")),
             (QList<QVariantList>{{QStringLiteral("instance")}, {QStringLiteral("instance")}}));
    QCOMPARE(selectRows(QStringLiteral("other.db"), QStringLiteral("select name, value from profile")),
             (QList<QVariantList>{{QStringLiteral("where"), QStringLiteral("other")}}));
}

// The marks of a result text are the stored settings: a mark changed with
// setValue() is printed from then on, on every thread.
void tst_ConnectionThreads::resultMarksFollowSetValue()
{
    AnalysisResult result;
    result.setValue(12.5);
    result.setFlags(ka::ManualInputFlag);
    QCOMPARE(result.toString(), QStringLiteral("M 12.50"));
    // With false the change stays in memory, yet the next toString() already prints the new mark.
    QVERIFY(Profile::instance().setValue(QStringLiteral("manual_input_flag"), QStringLiteral("H"), false));
    QCOMPARE(result.toString(), QStringLiteral("H 12.50"));
    QString onWorker;
    // The copy is taken after the change, so the worker must read the same in-memory setting.
    std::thread([&onWorker, copy = result] { onWorker = copy.toString(); }).join();
    QCOMPARE(onWorker, QStringLiteral("H 12.50"));
}

QTEST_GUILESS_MAIN(tst_ConnectionThreads)
#include "tst_connectionthreads.moc"
