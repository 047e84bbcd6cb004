#include <profile.h>

#include "testsupport.h"

#include <QtCore/QFileInfo>
#include <QtTest/QTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace testsupport;

// Several threads use one store at once: lookups that miss the cache, stores
// that write through and name listings. Runs under ThreadSanitizer in CI.
class tst_ProfileThreads : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void concurrentLookupsAndStores();
    void typedSettingsFromManyThreads();
    void lookupNeverOverwritesAStore();
    void typedSetterAgreesWithValue();
    void threadsLeaveNothingBehind();

private:
    std::unique_ptr<WorkingDirectory> m_dir;
};

void tst_ProfileThreads::initTestCase()
{
    // Files in memory where there is a tmpfs: these tests are about
    // ordering, not the disk's sync.
    if (QFileInfo(QStringLiteral("/dev/shm")).isWritable())
        qputenv("TMPDIR", "/dev/shm");
    m_dir = std::make_unique<WorkingDirectory>();
}

void tst_ProfileThreads::concurrentLookupsAndStores()
{
    QVERIFY(createStoreFiles());

    constexpr int threadCount = 4;
    constexpr int rounds = 50;
    {
        Profile profile;
        // Rows that start-up did not see: each thread's first lookup of them
        // misses the cache and must find them through the file.
        QStringList rows;
        for (int t = 0; t < threadCount; ++t)
            for (int i = 0; i < rounds; ++i)
                rows << QStringLiteral("insert into profile values('file/%1/%2', %3)").arg(t).arg(i).arg(t * 1000 + i);
        QVERIFY(execSql(QStringLiteral("profile.db"), rows));

        std::vector<int> wrong(threadCount, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&profile, &wrong, t] {
                for (int i = 0; i < rounds; ++i) {
                    if (profile.value(QStringLiteral("file/%1/%2").arg(t).arg(i), -1).toInt() != t * 1000 + i)
                        ++wrong[t];
                    // Another thread's names too: any of them may be first.
                    profile.value(QStringLiteral("file/%1/%2").arg((t + 1) % threadCount).arg(i));
                    profile.setValue(QStringLiteral("set/%1/%2").arg(t).arg(i), i, true);
                    if (profile.value(QStringLiteral("set/%1/%2").arg(t).arg(i)).toInt() != i)
                        ++wrong[t];
                    profile.setValue(QStringLiteral("shared"), t, i % 2 == 0);
                    profile.keys();
                }
                profile.remove(QStringLiteral("set/%1/0").arg(t));
            });
        }
        for (auto &thread : threads)
            thread.join();
        for (int t = 0; t < threadCount; ++t)
            QCOMPARE(wrong[t], 0);
        QCOMPARE(profile.keys().size(), 2 * threadCount * rounds - threadCount + 1);
    }
    // Every write-through store reached the file, every removal too.
    QCOMPARE(selectValue(QStringLiteral("profile.db"),
                         QStringLiteral("select count(*) from profile where name like 'set/%'")).toInt(),
             threadCount * (rounds - 1));
}

// One thread sets a typed setting back and forth while others read it, and
// several threads make the first read of another typed setting at once:
// every read returns one of the values set (or the first read's default),
// never a torn or freed one.
void tst_ProfileThreads::typedSettingsFromManyThreads()
{
    WorkingDirectory dir;
    QVERIFY(createStoreFiles());
    Profile profile;
    // Long enough to live on the heap, so a torn copy would be visible.
    const QString a = QStringLiteral("first-prefix-").repeated(4);
    const QString b = QStringLiteral("second-prefix-").repeated(4);
    const QString fallback = QStringLiteral("default-prefix-").repeated(4);

    constexpr int readers = 3;
    constexpr int rounds = 20000;
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<QString> firstReads(readers);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!go.load()) {}
        for (int i = 0; i < rounds; ++i)
            profile.set_statim_sample_prefix(i % 2 ? a : b, false);
    });
    for (int t = 0; t < readers; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {}
            firstReads[t] = profile.hospital(QStringLiteral("Hospital %1").arg(t));
            for (int i = 0; i < rounds; ++i) {
                const QString value = profile.statim_sample_prefix(fallback);
                if (value != a && value != b && value != fallback)
                    ++wrong;
            }
        });
    }
    go = true;
    for (auto &thread : threads)
        thread.join();
    QCOMPARE(wrong.load(), 0);
    // The first read that completed fixed the value for everybody.
    const QString fixed = profile.hospital(QStringLiteral("later"));
    QVERIFY(fixed.startsWith(QLatin1String("Hospital ")));
    for (const QString &value : firstReads)
        QCOMPARE(value, fixed);
}

// Makes two threads meet: each call blocks until both threads made the same
// number of calls.
class Meeting
{
public:
    void meet(int call)
    {
        ++m_arrived;
        while (m_arrived.load() < 2 * call)
            std::this_thread::yield();
    }

private:
    std::atomic<int> m_arrived{0};
};

// In each round one thread looks a new name up (the lookup misses memory
// and asks the file) while another stores it: no store may be lost to the
// lookup's older answer.
void tst_ProfileThreads::lookupNeverOverwritesAStore()
{
    WorkingDirectory dir;
    QVERIFY(createStoreFiles());
    Profile profile;
    constexpr int rounds = 1000;
    Meeting meeting;
    const auto name = [](int i) { return QStringLiteral("race/%1").arg(i); };
    std::thread writer([&] {
        for (int i = 0; i < rounds; ++i) {
            meeting.meet(i + 1);
            // Store at a different moment of the lookup each round.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 50);
            while (std::chrono::steady_clock::now() < until) {}
            profile.setValue(name(i), i, false);
        }
    });
    for (int i = 0; i < rounds; ++i) {
        meeting.meet(i + 1);
        profile.value(name(i));
    }
    writer.join();
    int lost = 0;
    for (int i = 0; i < rounds; ++i)
        lost += profile.value(name(i)) != QVariant(i);
    QCOMPARE(lost, 0);
}

// Two threads set a typed setting at once; afterwards the typed getter and
// value() give the same answer.
void tst_ProfileThreads::typedSetterAgreesWithValue()
{
    WorkingDirectory dir;
    QVERIFY(createStoreFiles());
    Profile profile;
    constexpr int rounds = 3000;
    Meeting meeting;   // both set, then both wait until the first has compared
    int disagree = 0;
    std::thread second([&] {
        for (int round = 0; round < rounds; ++round) {
            meeting.meet(2 * round + 1);
            profile.set_hospital(QStringLiteral("second %1").arg(round), false);
            meeting.meet(2 * round + 2);
        }
    });
    for (int round = 0; round < rounds; ++round) {
        meeting.meet(2 * round + 1);
        profile.set_hospital(QStringLiteral("first %1").arg(round), false);
        meeting.meet(2 * round + 2);
        disagree += profile.hospital(QString()) != profile.value(QStringLiteral("hospital")).toString();
    }
    second.join();
    QCOMPARE(disagree, 0);
}

// Threads that come and go, and a store destroyed while a thread that used
// it lives on: their connections go away with them.
void tst_ProfileThreads::threadsLeaveNothingBehind()
{
    WorkingDirectory dir;
    QVERIFY(createStoreFiles());
    Profile profile;
    const QStringList before = QSqlDatabase::connectionNames();
    for (int t = 0; t < 20; ++t) {
        std::thread([&profile, t] {
            profile.value(QStringLiteral("churn/%1").arg(t));
            profile.setValue(QStringLiteral("churn"), t);
            profile.reload();
            profile.lastError();
            profile.database();
            profile.dataDatabase();
        }).join();
    }
    QCOMPARE(QSqlDatabase::connectionNames(), before);

    // A worker uses a second store, which is then destroyed; the worker's
    // clones of its connections go when the worker next uses a store.
    auto second = std::make_unique<Profile>(QStringLiteral("profile.db"));
    const QStringList secondNames{second->database().connectionName(), second->dataDatabase().connectionName()};
    std::atomic<int> step{0};
    QStringList left;
    std::thread worker([&] {
        second->setValue(QStringLiteral("second"), 1);
        second->dataDatabase();
        step = 1;
        while (step.load() != 2)
            std::this_thread::yield();
        profile.value(QStringLiteral("first"));
        for (const QString &name : QSqlDatabase::connectionNames()) {
            if (name.startsWith(secondNames[0]) || name.startsWith(secondNames[1]))
                left << name;
        }
    });
    while (step.load() != 1)
        std::this_thread::yield();
    second.reset();
    step = 2;
    worker.join();
    QCOMPARE(left, QStringList());
    QCOMPARE(QSqlDatabase::connectionNames(), before);
}

QTEST_GUILESS_MAIN(tst_ProfileThreads)
#include "tst_profilethreads.moc"
