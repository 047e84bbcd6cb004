// Serial against an instrument that is a process of its own (serialpeer) on
// the master side of a pseudo-terminal pair: descriptors after many opens and
// closes, reads in slots wherever they run, both open modes in a
// waitForReadyRead() worker, the read buffer limit, and the cost of an idle
// wait from another thread.
#include "ptypair.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QScopeGuard>
#include <QtCore/QTimer>
#include <QtTest/QSignalSpy>

#include <atomic>
#include <dirent.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>

extern char **environ;

namespace {

// The instrument: serialpeer with the pair's master side as descriptor 3.
class PeerProcess
{
public:
    PeerProcess(const PtyPair &pty, const QStringList &arguments)
    {
        int end[2];
        if (::pipe2(end, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pty.master, 3);
        posix_spawn_file_actions_adddup2(&actions, end[0], 0);
        QList<QByteArray> texts{QByteArrayLiteral(SERIALPEER_PATH)};
        for (const QString &argument : arguments)
            texts << argument.toLocal8Bit();
        std::vector<char *> argv;
        for (QByteArray &text : texts)
            argv.push_back(text.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&m_pid, SERIALPEER_PATH, &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(end[0]);
        m_end = end[1];
    }
    ~PeerProcess() { finish(); }
    Q_DISABLE_COPY_MOVE(PeerProcess)

    bool isRunning() const { return m_pid > 0; }
    // Tells the peer to end and returns its exit code (-1: killed, as it
    // did not end within 10 s).
    int finish()
    {
        if (m_end >= 0)
            ::close(m_end);
        m_end = -1;
        if (m_pid <= 0)
            return m_status;
        int status = 0;
        const QDeadlineTimer deadline(10000);
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (deadline.hasExpired()) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                status = -1;
                break;
            }
            QThread::msleep(5);
        }
        m_pid = -1;
        m_status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_status;
    }

private:
    pid_t m_pid = -1;
    int m_end = -1;
    int m_status = -1;
};

// The pattern serialpeer sends.
QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

int openDescriptors()
{
    int count = 0;
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir))
            ++count;
        ::closedir(dir);
    }
    return count;
}

// The master side sees the hang-up once no slave descriptor is left.
bool peerSeesHangUp(const PtyPair &pty)
{
    pollfd p{pty.master, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

qint64 threadCpuMicroseconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

bool openRaw(Serial &serial, const PtyPair &pty, QIODevice::OpenMode mode = QIODevice::ReadWrite | QIODevice::Unbuffered)
{
    serial.setFileName(pty.name);
    // A wait would show: 10 s plus 1 ms per byte.
    return serial.setSettings(115200, 8, Serial::NoParity, Serial::OneStopBit) && serial.open(mode)
        && serial.setTimeouts(0, 10000, 1000);
}

} // namespace

class tst_SerialPeer : public QObject
{
    Q_OBJECT

private slots:
    void openCloseCycles_data();
    void openCloseCycles();
    void slotsReadWithoutWaiting_data();
    void slotsReadWithoutWaiting();
    void waitForReadyReadWorker_data();
    void waitForReadyReadWorker();
    void readBufferLimit();
    void idleWaitFromAnotherThread_data();
    void idleWaitFromAnotherThread();
    void queuedWriteToAStalledPeer();
    void queuedWriteBlockExchange_data();
    void queuedWriteBlockExchange();
};

// 1,000 opens and closes leave the descriptors as they were, and the other
// side sees each close at once, also in a thread whose event loop never
// runs.
void tst_SerialPeer::openCloseCycles_data()
{
    QTest::addColumn<QString>("thread");
    QTest::newRow("std::thread, no event dispatcher") << QStringLiteral("plain");
    QTest::newRow("QThread::run() without exec()") << QStringLiteral("qthread");
    QTest::newRow("main thread, loop not turning") << QStringLiteral("main");
}

void tst_SerialPeer::openCloseCycles()
{
    QFETCH(QString, thread);
    PtyPair pty;
    QVERIFY(pty.isValid());
    const int before = openDescriptors();
    QString failure;
    const auto cycles = [&] {
        Serial serial;
        serial.setFileName(pty.name);
        for (int i = 0; i < 1000; ++i) {
            if (!serial.open()) {
                failure = QStringLiteral("open %1: %2").arg(i).arg(serial.errorString());
                return;
            }
            serial.close();
            if (!peerSeesHangUp(pty)) {
                failure = QStringLiteral("close %1: no hang-up on the other side").arg(i);
                return;
            }
        }
    };
    if (thread == QLatin1String("plain")) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("has no event loop")));
        std::thread(cycles).join();
    } else if (thread == QLatin1String("qthread")) {
        QThread *worker = QThread::create(cycles);
        worker->start();
        QVERIFY(worker->wait(60000));
        delete worker;
    } else {
        cycles();
    }
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(openDescriptors(), before);
}

// Slots that are not direct read what readyRead() announced at once: read()
// of more than has arrived and QIODevice::readAll(), queued in the object's
// thread or in another thread. A read that waited would take 10 s.
void tst_SerialPeer::slotsReadWithoutWaiting_data()
{
    QTest::addColumn<bool>("otherThread");
    QTest::addColumn<bool>("readAll");
    QTest::newRow("queued, read(buf, 1024)") << false << false;
    QTest::newRow("queued, QIODevice::readAll()") << false << true;
    QTest::newRow("other thread, read(buf, 1024)") << true << false;
    QTest::newRow("other thread, QIODevice::readAll()") << true << true;
}

void tst_SerialPeer::slotsReadWithoutWaiting()
{
    QFETCH(bool, otherThread);
    QFETCH(bool, readAll);
    PtyPair pty;
    Serial serial;
    QVERIFY2(openRaw(serial, pty), qPrintable(serial.errorString()));
    QThread thread;
    const auto stop = qScopeGuard([&thread] {
        thread.quit();
        thread.wait();
    });
    QObject receiver;
    if (otherThread) {
        receiver.moveToThread(&thread);
        thread.start();
    }
    std::mutex mutex;
    QByteArray got;
    qint64 longestMs = 0;
    connect(&serial, &QIODevice::readyRead, &receiver, [&] {
        QElapsedTimer timer;
        timer.start();
        QByteArray piece;
        if (readAll) {
            piece = static_cast<QIODevice &>(serial).readAll();
        } else {
            // Until a read comes back short: the last one asks for more
            // than there is.
            char buffer[1024];
            qint64 n = 0;
            do {
                n = serial.read(buffer, sizeof buffer);
                if (n > 0)
                    piece += QByteArray(buffer, n);
            } while (n == qint64(sizeof buffer));
        }
        const std::lock_guard lock(mutex);
        got += piece;
        longestMs = std::max(longestMs, timer.elapsed());
    }, Qt::QueuedConnection);
    const auto received = [&] {
        const std::lock_guard lock(mutex);
        return got.size();
    };
    constexpr int total = 30000;
    PeerProcess peer(pty, {QStringLiteral("send"), QString::number(total), QStringLiteral("1500"), QStringLiteral("10")});
    QVERIFY(peer.isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(received(), total, 15000);
    QCOMPARE(peer.finish(), 0);
    thread.quit();
    QVERIFY(thread.wait(5000));
    QVERIFY(got == pattern(total));
    QVERIFY2(longestMs < 200, qPrintable(QStringLiteral("a read in the slot took %1 ms").arg(longestMs)));
}

// A worker without an event loop: waitForReadyRead(), then
// read(bytesAvailable()), in both open modes; every byte of 200,000, in
// order, and no read that waits.
void tst_SerialPeer::waitForReadyReadWorker_data()
{
    QTest::addColumn<bool>("unbuffered");
    QTest::newRow("ReadWrite | Unbuffered") << true;
    QTest::newRow("ReadWrite (QIODevice's buffer)") << false;
}

void tst_SerialPeer::waitForReadyReadWorker()
{
    QFETCH(bool, unbuffered);
    PtyPair pty;
    constexpr int total = 200000;
    QByteArray got;
    QString failure;
    qint64 longestReadMs = 0;
    int timeouts = 0;
    PeerProcess *peer = nullptr;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("has no event loop")));
    std::thread worker([&] {
        Serial serial;
        if (!openRaw(serial, pty, unbuffered ? QIODevice::ReadWrite | QIODevice::Unbuffered : QIODevice::ReadWrite)) {
            failure = serial.errorString();
            return;
        }
        peer = new PeerProcess(pty, {QStringLiteral("send"), QString::number(total), QStringLiteral("997"),
                                     QStringLiteral("1")});
        QElapsedTimer all;
        all.start();
        while (got.size() < total && all.elapsed() < 20000) {
            if (!serial.waitForReadyRead(1000)) {
                ++timeouts;
                continue;
            }
            QElapsedTimer timer;
            timer.start();
            got += serial.read(serial.bytesAvailable());
            longestReadMs = std::max(longestReadMs, timer.elapsed());
        }
    });
    worker.join();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(peer);
    QCOMPARE(peer->finish(), 0);
    delete peer;
    QCOMPARE(got.size(), total);
    QVERIFY(got == pattern(total));
    QCOMPARE(timeouts, 0);
    QVERIFY2(longestReadMs < 200, qPrintable(QStringLiteral("a read took %1 ms").arg(longestReadMs)));
}

// With a 64 KiB limit the buffer stays within it while the peer streams
// 1 MiB nobody reads; once reading resumes every byte comes, in order.
void tst_SerialPeer::readBufferLimit()
{
    PtyPair pty;
    Serial serial;
    QVERIFY(openRaw(serial, pty));
    constexpr qint64 limit = 64 * 1024;
    constexpr int total = 1 << 20;
    serial.setReadBufferSize(limit);
    QCOMPARE(serial.readBufferSize(), limit);
    PeerProcess peer(pty, {QStringLiteral("send"), QString::number(total)});
    const auto held = [&] {
        int waiting = 0;
        ::ioctl(fdOf(serial), FIONREAD, &waiting);
        return serial.bytesAvailable() - waiting;   // the device's own buffer
    };
    QTRY_COMPARE_WITH_TIMEOUT(held(), limit, 5000);
    QTest::qWait(300);   // the peer keeps sending meanwhile, nobody reads
    QCOMPARE(held(), limit);
    QByteArray got;
    connect(&serial, &QIODevice::readyRead, this, [&] { got += serial.readAll(); });
    got += serial.readAll();
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), total, 20000);
    QVERIFY(got == pattern(total));
    QVERIFY(held() <= limit);
    QCOMPARE(peer.finish(), 0);
}

// A wait in another thread than the object's, whose event loop runs,
// sleeps: well under 2 ms of CPU for 3 s, and wakes when bytes come.
void tst_SerialPeer::idleWaitFromAnotherThread_data()
{
    QTest::addColumn<bool>("useRead");
    QTest::newRow("waitForReadyRead(3000)") << false;
    QTest::newRow("read() within the time-outs") << true;
}

void tst_SerialPeer::idleWaitFromAnotherThread()
{
    QFETCH(bool, useRead);
    PtyPair pty;
    Serial serial;
    QVERIFY(openRaw(serial, pty));
    QVERIFY(serial.setTimeouts(0, 3000, 1000));
    std::atomic<bool> done{false};
    qint64 cpuUs = 0;
    qint64 elapsedMs = 0;
    bool woke = false;
    std::thread waiter([&] {
        const qint64 cpu = threadCpuMicroseconds();
        QElapsedTimer timer;
        timer.start();
        if (useRead) {
            char byte;
            serial.read(&byte, 1);   // nothing comes: 1 ms + 3000 ms
        } else {
            serial.waitForReadyRead(3000);
        }
        elapsedMs = timer.elapsed();
        cpuUs = threadCpuMicroseconds() - cpu;
        // Then a byte that the object's thread takes in wakes it.
        timer.restart();
        woke = serial.waitForReadyRead(5000);
        done = true;
    });
    QTest::qWait(3300);
    QVERIFY(pty.send("x"));
    QTRY_VERIFY_WITH_TIMEOUT(done, 6000);
    waiter.join();
    QVERIFY2(elapsedMs >= 2900, qPrintable(QString::number(elapsedMs)));
    QVERIFY2(cpuUs < 2000, qPrintable(QStringLiteral("%1 us of CPU").arg(cpuUs)));
    QVERIFY(woke);
}

// In the asynchronous write mode a peer that reads nothing never holds the
// event loop: 1 MiB is taken at once and the loop keeps turning.
void tst_SerialPeer::queuedWriteToAStalledPeer()
{
    PtyPair pty;
    Serial serial;
    QVERIFY(openRaw(serial, pty));
    serial.setWriteMode(Serial::AsynchronousWrite);
    QCOMPARE(serial.writeMode(), Serial::AsynchronousWrite);
    PeerProcess peer(pty, {QStringLiteral("hold")});
    const QByteArray block = pattern(1 << 20);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(serial.write(block), qint64(block.size()));
    QVERIFY2(timer.elapsed() < 100, qPrintable(QString::number(timer.elapsed())));
    qint64 written = 0;
    connect(&serial, &QIODevice::bytesWritten, this, [&written](qint64 n) { written += n; });
    // The loop's longest pause over 500 ms, seen by a 1 ms timer.
    qint64 longestGap = 0;
    QElapsedTimer sinceTick;
    sinceTick.start();
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&] {
        longestGap = std::max(longestGap, sinceTick.elapsed());
        sinceTick.restart();
    });
    ticker.start(1);
    QTest::qWait(500);
    ticker.stop();
    // A synchronous write would hold it for seconds; a busy shared machine
    // may hold any process for some tens of milliseconds.
    QVERIFY2(longestGap < 250, qPrintable(QStringLiteral("the loop stood still %1 ms").arg(longestGap)));
    QVERIFY(written > 0);   // what the pty's queue took
    QCOMPARE(serial.bytesToWrite() >= block.size() - written, true);
    QVERIFY(!serial.waitForBytesWritten(20));   // the line takes nothing more
    serial.close();   // discards the rest, at once
    QCOMPARE(serial.bytesToWrite(), 0);
}

// Both sides send a block before they read: in the asynchronous write mode
// the exchange completes, with the event loop or with the waits alone.
void tst_SerialPeer::queuedWriteBlockExchange_data()
{
    QTest::addColumn<bool>("eventLoop");
    QTest::newRow("event loop") << true;
    QTest::newRow("worker with waits") << false;
}

void tst_SerialPeer::queuedWriteBlockExchange()
{
    QFETCH(bool, eventLoop);
    constexpr int total = 256 * 1024;
    const QByteArray block = pattern(total);
    PtyPair pty;
    QByteArray got;
    qint64 written = 0;
    QString failure;
    PeerProcess *peer = nullptr;
    const auto exchange = [&](bool loop) {
        Serial serial;
        if (!openRaw(serial, pty)) {
            failure = serial.errorString();
            return;
        }
        serial.setWriteMode(Serial::AsynchronousWrite);
        connect(&serial, &QIODevice::bytesWritten, &serial, [&written](qint64 n) { written += n; });
        connect(&serial, &QIODevice::readyRead, &serial, [&] { got += serial.readAll(); });
        peer = new PeerProcess(pty, {QStringLiteral("exchange"), QString::number(total)});
        if (serial.write(block) != total) {
            failure = serial.errorString();
            return;
        }
        QElapsedTimer timer;
        timer.start();
        while ((got.size() < total || serial.bytesToWrite() > 0) && timer.elapsed() < 20000) {
            if (loop) {
                QTest::qWait(5);
                continue;
            }
            if (serial.bytesToWrite() > 0)
                serial.waitForBytesWritten(5);
            serial.waitForReadyRead(5);
        }
    };
    if (eventLoop) {
        exchange(true);
    } else {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("has no event loop")));
        std::thread(exchange, false).join();
    }
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(peer);
    QCOMPARE(peer->finish(), 0);   // the peer got the block intact
    delete peer;
    QCOMPARE(got.size(), total);
    QVERIFY(got == block);
    QCOMPARE(written, qint64(total));
}

QTEST_GUILESS_MAIN(tst_SerialPeer)
#include "tst_serialpeer.moc"
