#include <kaglobal.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtTest/QTest>

#include "pinthread.h"

#include <thread>
#include <vector>

// eval() from several threads at once: endless scripts, each stopped on
// time by its own engine, among scripts that end by themselves. Checked by
// ThreadSanitizer in CI.
class tst_EvalThreads : public QObject
{
    Q_OBJECT

private slots:
    void endlessAmongQuickScripts();
    void fourEndlessAtOnce();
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
                pinThisThread(t);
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
                        // Every fourth one fails: the error path runs on
                        // several threads too.
                        bool right = false;
                        if (k % 4 == 3) {
                            const QVariant value = eval(QStringLiteral("\nname%1 * 2").arg(k), &message);
                            right = value == QVariant(QVariantMap())
                                && message == QStringLiteral("ReferenceError: name%1 is not defined (line 2)").arg(k);
                        } else {
                            const QVariant value = eval(QStringLiteral("%1 * 2").arg(k), &message);
                            right = message.isEmpty() && value == QVariant(2.0 * k);
                        }
                        ++(right ? tally.right : tally.wrong);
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

// Four endless loops started together all end within a fifth of the limit
// after it.
void tst_EvalThreads::fourEndlessAtOnce()
{
    const int limit = 1000;
    setEvalTimeLimit(limit);
    const QString stopped = QStringLiteral("the script was stopped after running longer than 1000 ms");
    std::vector<qint64> elapsed(4, -1);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < elapsed.size(); ++t) {
        threads.emplace_back([&, t] {
            QElapsedTimer timer;
            timer.start();
            QString message;
            const QVariant value = eval(QStringLiteral("for(;;){}"), &message);
            if (message == stopped && value == QVariant(QVariantMap()))
                elapsed[t] = timer.elapsed();
        });
    }
    for (auto &thread : threads)
        thread.join();
    for (const qint64 time : elapsed)
        QVERIFY2(time >= limit && time <= limit * 6 / 5, qPrintable(QString::number(time)));
}

QTEST_GUILESS_MAIN(tst_EvalThreads)
#include "tst_evalthreads.moc"
