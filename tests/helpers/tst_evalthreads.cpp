#include <kaglobal.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QTest>

#include <pthread.h>
#include <sched.h>

#include <thread>
#include <vector>

// eval() from several threads at once, each on a CPU of its own, with
// endless scripts (which the one watchdog thread of the process must stop,
// each on time and none twice) among scripts that end by themselves.
// Checked by ThreadSanitizer in CI.
class tst_EvalThreads : public QObject
{
    Q_OBJECT

private slots:
    void endlessAmongQuickScripts();
};

void tst_EvalThreads::endlessAmongQuickScripts()
{
    // Long enough that a quick script never reaches it on a loaded machine
    // under ThreadSanitizer (which slows the engine several times over).
    setEvalTimeLimit(500);
    const QString stopped = QStringLiteral("the script was stopped after running longer than 500 ms");
    const int threadCount = 2;
    const int rounds = 6;
    const int cpus = int(std::thread::hardware_concurrency());

    struct Tally
    {
        int stopped = 0;
        int right = 0;
        int wrong = 0;
    };
    std::vector<Tally> tallies(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            if (cpus > 1) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(t % cpus, &set);
                pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            }
            Tally &tally = tallies[t];
            for (int i = 0; i < rounds; ++i) {
                QString message;
                // The threads take turns: one loops while the other's
                // quick scripts come and go.
                if ((i + t) % 2 == 0) {
                    const QVariant value = eval(QStringLiteral("for(;;){}"), &message);
                    if (message == stopped && value == QVariant(QVariantMap()))
                        ++tally.stopped;
                    else
                        ++tally.wrong;
                } else {
                    for (int k = 0; k < 20; ++k) {
                        const QVariant value = eval(QStringLiteral("%1 * 2").arg(k), &message);
                        if (message.isEmpty() && value == QVariant(2.0 * k))
                            ++tally.right;
                        else
                            ++tally.wrong;
                    }
                }
            }
        });
    }
    for (auto &thread : threads)
        thread.join();

    // Reconciliation: every endless script stopped, every quick one right.
    for (const Tally &tally : tallies) {
        QCOMPARE(tally.wrong, 0);
        QCOMPARE(tally.stopped, rounds / 2);
        QCOMPARE(tally.right, rounds / 2 * 20);
    }
}

QTEST_GUILESS_MAIN(tst_EvalThreads)
#include "tst_evalthreads.moc"
