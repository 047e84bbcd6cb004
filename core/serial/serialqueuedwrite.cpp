// The queued write mode of the serial port: write() keeps the bytes and
// returns at once; a write notifier in the object's thread hands them to
// the driver as the line takes them and emits bytesWritten(), as QSerialPort
// does. waitForBytesWritten() and flush() send without an event loop.
#include "serial_p.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

#include <algorithm>

qint64 SerialPrivate::queueWrite(const char *data, qint64 maxSize)
{
    bool start = false;
    {
        const std::lock_guard lock(mutex);
        if (fd < 0)
            return -1;
        start = queuedLocked() == 0;
        writeQueue.append(data, qsizetype(maxSize));
    }
    if (start) {
        if (QThread::currentThread() == q->thread()) {
            startWriting();
        } else if (QAbstractEventDispatcher::instance(q->thread())) {
            const std::lock_guard lock(mutex);
            if (!startWritingQueued) {
                startWritingQueued = true;
                QCoreApplication::postEvent(q, new SerialEvent(SerialEvent::startWritingType(), generation));
            }
        }
    }
    return maxSize;
}

qint64 SerialPrivate::sendQueuedLocked(int *error)
{
    *error = 0;
    qint64 sent = 0;
    while (fd >= 0 && queuedLocked() > 0) {
        const qint64 n = writeSomeLocked(writeQueue.constData() + writeQueueStart,
                                         std::min<qint64>(queuedLocked(), 16384), error);
        if (n <= 0)
            break;   // no room, or a failure
        sent += n;
        writeQueueStart += n;
        if (queuedLocked() > 0)
            break;   // the driver took what it had room for
    }
    if (queuedLocked() == 0) {
        writeQueue.resize(0);   // keeps the capacity for the next write
        writeQueueStart = 0;
    } else if (writeQueueStart > 65536 && writeQueueStart > writeQueue.size() / 2) {
        writeQueue.remove(0, writeQueueStart);
        writeQueueStart = 0;
    }
    if (*error) {
        // The bytes cannot go any more: a hang-up or a failed port.
        writeQueue.clear();
        writeQueueStart = 0;
    }
    return sent;
}

void SerialPrivate::reportSent(qint64 sent, int systemError)
{
    if (sent > 0)
        Q_EMIT q->bytesWritten(sent);
    if (serialErrorKind(systemError) == Serial::DeviceRemovedError)
        reportHangUp();
    else if (systemError)
        failSystem(systemError);
}

void SerialPrivate::startWriting()
{
    const std::lock_guard lock(mutex);
    startWritingQueued = false;
    // Without an event dispatcher in this thread, the waits send.
    if (fd < 0 || queuedLocked() == 0 || hungUp || !QAbstractEventDispatcher::instance(q->thread()))
        return;
    if (!writeNotifier) {
        writeNotifier = newNotifierLocked(QSocketNotifier::Write);
        SerialNotifier *const n = writeNotifier;
        QObject::connect(n, &QSocketNotifier::activated, q, [this, n] { writeNotifierActivated(n); });
    }
    writeNotifier->setEnabled(true);
}

void SerialPrivate::writeNotifierActivated(SerialNotifier *n)
{
    qint64 sent = 0;
    int systemError = 0;
    {
        const std::lock_guard lock(mutex);
        if (n != writeNotifier) {
            n->setEnabled(false);   // closed meanwhile
            return;
        }
        sent = sendQueuedLocked(&systemError);
        if (queuedLocked() == 0)
            n->setEnabled(false);
    }
    ++activations;   // a close() in a slot leaves the notifier's deletion for later
    reportSent(sent, systemError);
    --activations;
}

bool SerialPrivate::waitForQueuedWritten(int msecs)
{
    const QDeadlineTimer deadline(msecs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(msecs));
    for (;;) {
        int port = -1;
        qint64 sent = 0;
        int systemError = 0;
        {
            const std::lock_guard lock(mutex);
            port = fd;
            if (port < 0)
                return failNotOpen();
            if (queuedLocked() == 0)
                return false;   // nothing written that is still to go
            sent = sendQueuedLocked(&systemError);
        }
        if (sent > 0 || systemError) {
            reportSent(sent, systemError);
            return sent > 0;
        }
        if (deadline.hasExpired()) {
            return setError(Serial::TimeoutError,
                            Serial::tr("%1: the line took no byte within %2 ms").arg(label()).arg(msecs), false);
        }
        const qint64 left = deadline.isForever() ? -1 : std::max<qint64>(0, deadline.remainingTime());
        if (const int waitError = waitWritable(port, int(std::min<qint64>(left, 1 << 30))))
            return failSystem(waitError);
    }
}

bool SerialPrivate::flushQueued()
{
    qint64 sent = 0;
    int systemError = 0;
    {
        const std::lock_guard lock(mutex);
        if (fd < 0)
            return failNotOpen();
        sent = sendQueuedLocked(&systemError);
    }
    reportSent(sent, systemError);
    return sent > 0;
}
