/*
 * Checks that one Profile store, built on a thread that has already ended, still works from
 * threads started afterwards. Each data row builds the store on a short-lived thread, either
 * through Profile::instance() in a pool task or as an owned Profile on a std::thread. It then runs
 * the same checks from eight std::threads, eight QThreads, eight pool tasks and the main thread,
 * one after another. Failures are gathered as text and checked together, and profile.db must end
 * up with one by/ key per caller.
 */
#include <analysisresult.h>
#include <kaglobal.h>
#include <profile.h>

#include "testsupport.h"

#include <QtCore/QThread>
#include <QtCore/QThreadPool>
#include <QtTest/QTest>

#include <functional>
#include <memory>
#include <thread>

using namespace testsupport;

// A store built on a thread that then ends (Profile::instance() first called
// in a pool task, which the header allows) serves every later thread: new
// std::threads, which glibc gives the ended thread's id again, QThreads,
// pool threads and the main thread all read and write through it, with
// connections of their own. Runs under ThreadSanitizer in CI.
class tst_StoreOfEndedThread : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void laterThreadsUseIt_data();
    void laterThreadsUseIt();

private:
    // Kept for the whole test object, so the files initTestCase writes stay in place for both data
    // rows.
    WorkingDirectory m_dir;
};

namespace {

// What one thread does with the store; returns what went wrong.
QStringList useStore(Profile &profile, const QString &who)
{
    QStringList wrong;
    // Each caller's name is unique within a row, so the final count sees one key per caller.
    const QString name = QStringLiteral("by/") + who;
    if (!profile.setValue(name, who))
        wrong << who + QStringLiteral(": setValue: ") + profile.lastError();
    if (profile.value(name).toString() != who)
        wrong << who + QStringLiteral(": value");
    // All three connections must be valid and open as seen from the calling thread, not only the
    // one the query below uses.
    for (const QSqlDatabase &db : {profile.database(), profile.dataDatabase(), profile.qcDatabase()}) {
        if (!db.isValid() || !db.isOpen())
            wrong << who + QStringLiteral(": connection not usable: ") + db.lastError().text();
    }
    QSqlQuery query(profile.dataDatabase());
    if (!query.exec(QStringLiteral("select count(*) from patient")) || !query.next())
        wrong << who + QStringLiteral(": query on dataDatabase(): ") + query.lastError().text();
    return wrong;
}

// The same through the functions that use Profile::instance().
QStringList useCoreFunctions(const QString &who, int patient)
{
    QStringList wrong;
    ClotCurve curve;
    // Uses the patient number as a curve value, so each caller saves different data under its own
    // patient id.
    curve.append(0.0, 0.1, {double(patient), 2.0});
    if (!curve.save(patient, QStringLiteral("PT")))
        wrong << who + QStringLiteral(": curve save: ") + ClotCurve::lastError();
    // initTestCase inserts five patients on this day with sample numbers 1 to 5, so the next
    // number is expected to be 6.
    if (nextSampleNo(QDate(2026, 3, 1)) != 6)
        wrong << who + QStringLiteral(": nextSampleNo");
    return wrong;
}

} // namespace

void tst_StoreOfEndedThread::initTestCase()
{
    QStringList data{QStringLiteral("create table curve(patientId integer, item text, curve blob)"),
                     QStringLiteral("create table patient(id integer primary key, sampleNo text, date text)")};
    for (int i = 1; i <= 5; ++i)
        data << QStringLiteral("insert into patient(sampleNo, date) values('%1', '2026-03-01')").arg(i);
    QVERIFY(createStoreFiles(data));
}

void tst_StoreOfEndedThread::laterThreadsUseIt_data()
{
    QTest::addColumn<bool>("instance");
    QTest::newRow("Profile::instance() made in a pool task") << true;
    QTest::newRow("a store of its own made on a std::thread") << false;
}

void tst_StoreOfEndedThread::laterThreadsUseIt()
{
    QFETCH(bool, instance);

    WarningCapture capture;
    Profile *profile = nullptr;
    std::unique_ptr<Profile> own;
    std::thread::id builder;
    if (instance) {
        QThreadPool pool;
        pool.start([&] {
            // Records the thread that made the store, so later std::threads handed the same id can
            // be counted.
            builder = std::this_thread::get_id();
            profile = &Profile::instance();
        });
        pool.waitForDone();   // also ends the pool's thread
    } else {
        std::thread([&] {
            builder = std::this_thread::get_id();
            own = std::make_unique<Profile>();
        }).join();
        // The store is owned here and destroyed on the main thread by own.reset() once the checks
        // are done.
        profile = own.get();
    }
    QVERIFY(profile);

    QStringList wrong;
    int reusedIds = 0;
    // Only the instance row saves curves; its patient ids start above 100 and are raised once per
    // caller.
    int patient = instance ? 100 : 200;
    const auto run = [&](const QString &who) {
        wrong << useStore(*profile, who);
        if (instance)
            wrong << useCoreFunctions(who, ++patient);
    };
    // Every thread is joined or waited for before the next one starts, so wrong, patient and
    // reusedIds are touched by one thread at a time.
    for (int i = 0; i < 8; ++i) {
        std::thread([&, i] {
            reusedIds += std::this_thread::get_id() == builder ? 1 : 0;
            run(QStringLiteral("std%1").arg(i));
        }).join();
        std::unique_ptr<QThread> thread(QThread::create([&, i] { run(QStringLiteral("qthread%1").arg(i)); }));
        thread->start();
        QVERIFY(thread->wait(30000));
        QThreadPool pool;
        pool.start([&, i] { run(QStringLiteral("pool%1").arg(i)); });
        pool.waitForDone();
    }
    run(QStringLiteral("main"));

    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
    QCOMPARE(capture.warnings(), QStringList());
    if (reusedIds == 0)
        qInfo("no thread got the builder's id again on this system: the other threads still checked");
    // Eight rounds of three callers plus the main thread give 25 distinct by/ keys.
    QCOMPARE(selectValue(QStringLiteral("profile.db"),
                         QStringLiteral("select count(*) from profile where name like 'by/%'")).toInt(), 25);
    own.reset();
}

QTEST_GUILESS_MAIN(tst_StoreOfEndedThread)
#include "tst_storeofendedthread.moc"
