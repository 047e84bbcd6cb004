// A Serial used from another thread than its own: open() and close() there
// without Qt's warnings about cross-thread notifiers, readyRead() in the
// object's thread, synchronous reads in the other one while the object's
// event loop takes arriving bytes into the same buffer, and a thread without
// an event loop told once.
#include "ptypair.h"

#include <QtCore/QAtomicPointer>
#include <QtTest/QSignalSpy>

#include <atomic>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <thread>

namespace {

// Collects every message of any thread (a std::mutex, which TSan sees).
class MessageCapture
{
public:
    MessageCapture() { s_current = this; m_previous = qInstallMessageHandler(handler); }
    ~MessageCapture() { qInstallMessageHandler(m_previous); s_current = nullptr; }
    Q_DISABLE_COPY_MOVE(MessageCapture)
    QStringList messages() const
    {
        const std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    static void handler(QtMsgType, const QMessageLogContext &, const QString &text)
    {
        const std::lock_guard lock(s_current->m_mutex);
        s_current->m_messages << text;
    }
    static inline MessageCapture *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable std::mutex m_mutex;
    QStringList m_messages;
};

void pinToCpu(int cpu)
{
    const int cpus = int(std::thread::hardware_concurrency());
    if (cpus < 2)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu % cpus, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Bytes that show their own position, so a lost, doubled or reordered
// piece shows in the comparison.
QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

} // namespace

class tst_SerialThreads : public QObject
{
    Q_OBJECT

private slots:
    void openReadAndCloseFromAnotherThread();
    void notifierInTheObjectsThread();
    void threadWithoutEventLoop();
};

// The object lives in the main thread, whose event loop runs all along; a
// worker opens the port, reads 64 KiB that arrive in pieces with waiting
// reads, and closes it.
// Every byte arrives once and in order, and Qt says nothing.
void tst_SerialThreads::openReadAndCloseFromAnotherThread()
{
    pinToCpu(0);
    PtyPair pty;
    QVERIFY(pty.isValid());
    const QByteArray sent = pattern(64 * 1024);
    Serial serial;
    serial.setFileName(pty.name);
    // Nobody listens to readyRead(): the worker's reads keep their time-outs
    // while the notifier takes the bytes in and wakes them.

    const MessageCapture capture;
    std::atomic<bool> opened{false};
    std::atomic<bool> done{false};
    QByteArray received;
    QString failure;
    std::thread worker([&] {
        pinToCpu(1);
        if (!serial.open() || !serial.setTimeouts(0, 5000, 1000)) {
            failure = serial.errorString();
            done = true;
            return;
        }
        opened = true;
        while (received.size() < sent.size()) {
            const QByteArray piece = serial.read(std::min<qsizetype>(sent.size() - received.size(), 4096));
            if (piece.isEmpty()) {
                failure = serial.errorString();
                break;
            }
            received += piece;
            QThread::msleep(2);   // the notifier's turn to take bytes in
        }
        serial.close();
        done = true;
    });
    std::thread peer([&] {
        pinToCpu(1);
        while (!opened && !done)
            QThread::msleep(1);
        for (qsizetype at = 0; at < sent.size() && !done;) {
            const qsizetype piece = std::min<qsizetype>(sent.size() - at, 1 + (at * 13) % 997);
            const ssize_t n = ::write(pty.master, sent.constData() + at, size_t(piece));
            if (n > 0)
                at += n;
            else
                QThread::msleep(1);
        }
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, 20000);   // the event loop runs meanwhile
    worker.join();
    peer.join();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(received.size(), sent.size());
    QVERIFY(received == sent);
    QVERIFY(!serial.isOpen());
    QTest::qWait(50);   // the notifier's deferred deletion
    QCOMPARE(capture.messages(), QStringList());
}

// The object lives in a worker thread with an event loop; the main thread
// opens the port. readyRead() comes in the worker thread, and the main
// thread closes the port again without a warning.
void tst_SerialThreads::notifierInTheObjectsThread()
{
    PtyPair pty;
    QThread thread;
    std::mutex mutex;
    QThread *signalledIn = nullptr;
    QByteArray got;
    const auto received = [&] {
        const std::lock_guard lock(mutex);
        return got;
    };
    // Made in the worker once it runs (its event dispatcher exists then),
    // handed over through an atomic, an order ThreadSanitizer sees.
    std::atomic<Serial *> made{nullptr};
    connect(&thread, &QThread::started, &thread, [&] {
        auto *serial = new Serial;
        serial->setFileName(pty.name);
        connect(&thread, &QThread::finished, serial, &QObject::deleteLater);
        connect(serial, &QIODevice::readyRead, serial, [&, serial] {
            const QByteArray bytes = serial->read(serial->bytesAvailable());
            const std::lock_guard lock(mutex);
            signalledIn = QThread::currentThread();
            got += bytes;
        });
        made = serial;
    }, Qt::DirectConnection);
    thread.start();
    while (!made)
        QThread::msleep(1);
    Serial *const serial = made;

    const MessageCapture capture;
    QVERIFY2(serial->open(), qPrintable(serial->errorString()));
    QVERIFY(pty.send("ping"));
    QTRY_COMPARE_WITH_TIMEOUT(received(), QByteArray("ping"), 5000);
    {
        const std::lock_guard lock(mutex);
        QCOMPARE(signalledIn, &thread);
    }
    serial->close();
    // The port itself goes at once: the other side sees the hang-up as soon
    // as the notifier's thread leaves its poll(), which close() wakes.
    pollfd p{pty.master, POLLIN, 0};
    const int polled = ::poll(&p, 1, 1000);
    thread.quit();
    QVERIFY(thread.wait(5000));
    QCOMPARE(polled, 1);
    QVERIFY(p.revents & POLLHUP);
    QCOMPARE(capture.messages(), QStringList());
}

// A Serial made in a thread without an event loop (as before a
// QCoreApplication exists): open() says once that readyRead() cannot come;
// the synchronous calls work.
void tst_SerialThreads::threadWithoutEventLoop()
{
    PtyPair pty;
    const MessageCapture capture;
    QByteArray got;
    bool opened = false;
    bool openedAgain = false;
    std::thread([&] {
        Serial serial;
        serial.setFileName(pty.name);
        opened = serial.open() && serial.setTimeouts(0, 2000, 1000);
        pty.send("sync");
        got = serial.read(4);
        serial.close();
        openedAgain = serial.open();
    }).join();
    QVERIFY(opened);
    QVERIFY(openedAgain);
    QCOMPARE(got, QByteArray("sync"));
    const QStringList messages = capture.messages();
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.at(0), QStringLiteral("Serial::open: %1: the object's thread has no event loop (no "
                                            "QCoreApplication yet?), so readyRead() will not be emitted; "
                                            "synchronous reads work").arg(pty.name));
}

QTEST_GUILESS_MAIN(tst_SerialThreads)
#include "tst_serialthreads.moc"
