// A small application that uses Core the way the workstation does: a
// QApplication, and settings, clot curves, sample numbers and script
// expressions used from QThreadPool and QtConcurrent tasks, from std::threads
// and from QThreads that start and end while others run (so that new threads
// get the identifiers of ended ones), and an end while pool threads are
// still finishing.
//
//   hostapplication main|pool
//
// "main" makes Profile::instance() on the main thread first, "pool" on a
// pool thread that ends before anything else uses the store. Run in a
// folder with profile.db, data.db (tables curve and patient, the highest
// sample number of 2026-03-01 being 5) and qc.db.
//
// Every write that Core acknowledged is printed on standard output as
// "setting NAME VALUE" or "curve PATIENT", so that the caller can check the
// files afterwards. Anything that went wrong is printed on standard error as
// a line starting with "FAIL", and the exit code is then 1.

#include <analysisresult.h>
#include <kaglobal.h>
#include <profile.h>

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QThread>
#include <QtCore/QThreadPool>
#include <QtWidgets/QApplication>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A pool made before the application and destroyed by the exit processing,
// after QtSql's registry of connections: its threads, which used the store,
// end only then.
QThreadPool lateThreads;

std::mutex outputLock;
std::atomic<int> failures{0};

void acknowledge(const QString &line)
{
    std::lock_guard locker(outputLock);
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

void fail(const QString &what)
{
    ++failures;
    std::lock_guard locker(outputLock);
    std::fputs(qPrintable(QStringLiteral("FAIL %1\n").arg(what)), stderr);
    std::fflush(stderr);
}

std::atomic<int> nextPatient{1000};

// One round of what a worker of the application does. allowRefusal: the
// round may run while the application ends, when Core may refuse a write
// (once the application is gone Qt loads no database driver for a thread
// that had no connection yet): it then must say so, and never acknowledge
// a write it did not make.
void work(const QString &who, bool allowRefusal = false)
{
    Profile &profile = Profile::instance();
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("host/%1/%2").arg(who).arg(++serial);
    const int value = serial.load() * 7;
    if (profile.setValue(name, value))
        acknowledge(QStringLiteral("setting %1 %2").arg(name).arg(value));
    else if (!allowRefusal)
        fail(QStringLiteral("%1: setValue: %2").arg(who, profile.lastError()));
    if (!allowRefusal && profile.value(name).toInt() != value)
        fail(QStringLiteral("%1: value() does not give what was set").arg(who));

    ClotCurve curve;
    const int patient = ++nextPatient;
    curve.append(0.0, 0.1, {double(patient), 2.0, 3.5});
    if (curve.save(patient, QStringLiteral("PT")))
        acknowledge(QStringLiteral("curve %1").arg(patient));
    else if (!allowRefusal)
        fail(QStringLiteral("%1: curve save: %2").arg(who, ClotCurve::lastError()));

    bool ok = false;
    const int sampleNo = nextSampleNo(QDate(2026, 3, 1), &ok);
    if (!allowRefusal && (!ok || sampleNo != 6))
        fail(QStringLiteral("%1: nextSampleNo gave %2").arg(who).arg(sampleNo));

    QString error;
    const QVariant sum = eval(QStringLiteral("1+2"), &error);
    if (!allowRefusal && sum.toDouble() != 3.0)
        fail(QStringLiteral("%1: eval gave %2 (%3)").arg(who, sum.toString(), error));
}

QMessageBox::StandardButton answerBox(QMessageBox::Icon, const QString &, const QString &text,
                                      QMessageBox::StandardButtons, QMessageBox::StandardButton)
{
    fail(QStringLiteral("message box: %1").arg(text));
    return QMessageBox::Ok;
}

// Tasks are handed to pool threads, and waited for, through std::mutex and
// std::condition_variable as well: Qt hands them over under locks of its own,
// which ThreadSanitizer does not see (Debian's Qt is not built for it). The
// wait also leaves the pool's threads running, where waitForDone() would
// end them.
std::mutex handOver;
std::mutex taskLock;
std::condition_variable taskDone;
int tasksRunning = 0;

template <typename Task>
auto handedOver(Task task)
{
    {
        std::lock_guard locker(taskLock);
        ++tasksRunning;
    }
    return [task] {
        { std::lock_guard locker(handOver); }   // after the starting thread let go
        task();
        std::lock_guard locker(taskLock);
        --tasksRunning;
        taskDone.notify_all();
    };
}

template <typename Task>
void startTask(QThreadPool &pool, Task task)
{
    std::lock_guard locker(handOver);
    pool.start(handedOver(std::move(task)));
}

template <typename Task>
QFuture<void> runConcurrently(Task task)
{
    std::lock_guard locker(handOver);
    return QtConcurrent::run(handedOver(std::move(task)));
}

void waitForTasks()
{
    std::unique_lock locker(taskLock);
    taskDone.wait(locker, [] { return tasksRunning == 0; });
}

} // namespace

int main(int argc, char **argv)
{
    installMessageBoxHandler(&answerBox);
    const bool onPool = argc > 1 && qstrcmp(argv[1], "pool") == 0;

    std::thread joinedAfterApplication;
    {
        QApplication app(argc, argv);

        if (onPool) {
            // The store is made on a pool thread that ends right after.
            QThreadPool first;
            startTask(first, [] { work(QStringLiteral("first")); });
            waitForTasks();
            first.waitForDone();   // ends its thread
        } else {
            work(QStringLiteral("main"));
        }

        // Work from every kind of thread at once; the std::threads and
        // QThreads start and end in turn, so their identifiers come back.
        std::vector<QFuture<void>> futures;
        for (int i = 0; i < 3; ++i) {
            startTask(*QThreadPool::globalInstance(), [i] { work(QStringLiteral("pool%1").arg(i)); });
            futures.push_back(runConcurrently([i] { work(QStringLiteral("concurrent%1").arg(i)); }));
            startTask(lateThreads, [i] { work(QStringLiteral("late%1").arg(i)); });
        }
        std::thread plain([] {
            for (int i = 0; i < 3; ++i)
                std::thread([i] { work(QStringLiteral("std%1").arg(i)); }).join();
        });
        for (int i = 0; i < 3; ++i) {
            std::unique_ptr<QThread> thread(QThread::create([i] { work(QStringLiteral("qthread%1").arg(i)); }));
            thread->start();
            thread->wait();
        }
        work(QStringLiteral("main"));
        plain.join();
        waitForTasks();
        for (QFuture<void> &future : futures)
            future.waitForFinished();

        // The end: the application goes while pool tasks are still running
        // (~QApplication waits for the global pool only after it is gone), a
        // thread that used the store is joined after it, and the threads of
        // lateThreads, which used the store too, end only in the exit
        // processing, after QtSql's registry of connections is gone.
        for (int i = 0; i < 2; ++i) {
            startTask(*QThreadPool::globalInstance(), [i] {
                QThread::msleep(5);
                work(QStringLiteral("ending%1").arg(i), true);
            });
        }
        joinedAfterApplication = std::thread([] {
            work(QStringLiteral("joined"), true);
            QThread::msleep(10);
        });
    }
    joinedAfterApplication.join();
    return failures.load() == 0 ? 0 : 1;
}
