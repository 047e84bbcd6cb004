// The reading and writing of a serial port: the read buffer that the
// notifier fills in the object's thread, the synchronous reads and writes
// within their time-outs, the waits that work without an event loop, and
// the error reports with errorOccurred(). The port itself is the platform
// part's (serialio_unix.cpp).
#include "serial_p.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QMetaMethod>
#include <QtCore/QThread>

#include <algorithm>
#include <cstring>

namespace {

// poll()'s time-out for what is left of a deadline, rounded up to whole ms;
// -1 for a deadline that never expires.
int pollTimeout(const QDeadlineTimer &deadline)
{
    if (deadline.isForever())
        return -1;
    const qint64 ns = deadline.remainingTimeNSecs();
    if (ns <= 0)
        return 0;
    return int(std::min<qint64>((ns + 999999) / 1000000, 1 << 30));
}

// A read of this size or more takes what has arrived and returns at once:
// QIODevice::readAll() reads in chunks of 16 KiB until a read gives nothing,
// so a wait there would hold its caller for the whole read time-out of every
// chunk.
constexpr qint64 takeWhatHasArrivedSize = 16384;

// The device reading in this thread that takes what has arrived without
// waiting: set while its readyRead() is emitted and during its readAll().
thread_local const SerialPrivate *withoutWaiting = nullptr;

} // namespace

TakeWithoutWaiting::TakeWithoutWaiting(const SerialPrivate *d)
    : m_current(withoutWaiting), m_previous(m_current)
{
    m_current = d;
}

TakeWithoutWaiting::~TakeWithoutWaiting()
{
    m_current = m_previous;   // no second look-up of the thread's variable
}

bool SerialNotifier::event(QEvent *event)
{
    if (event->type() != QEvent::SockAct && event->type() != QEvent::SockClose)
        return QSocketNotifier::event(event);
    if (type() == QSocketNotifier::Write)
        m_owner->writeNotifierActivated(this);
    else
        m_owner->notifierActivated(this);
    return true;
}

QEvent::Type SerialEvent::createNotifierType()
{
    static const int type = QEvent::registerEventType();
    return QEvent::Type(type);
}

QEvent::Type SerialEvent::announceWrittenType()
{
    static const int type = QEvent::registerEventType();
    return QEvent::Type(type);
}

QEvent::Type SerialEvent::resumeReadingType()
{
    static const int type = QEvent::registerEventType();
    return QEvent::Type(type);
}

QEvent::Type SerialEvent::announceBufferedType()
{
    static const int type = QEvent::registerEventType();
    return QEvent::Type(type);
}

QEvent::Type SerialEvent::startWritingType()
{
    static const int type = QEvent::registerEventType();
    return QEvent::Type(type);
}

QString SerialPrivate::label() const
{
    return fileName.isEmpty() ? Serial::tr("(no port name)") : devicePath();
}

bool SerialPrivate::setError(Serial::SerialError kind, const QString &text, bool announce)
{
    const bool changed = kind != error || text != q->errorString();
    error = kind;
    q->setErrorString(text);
    if (announce && changed && kind != Serial::NoError)
        Q_EMIT q->errorOccurred(kind);
    return false;
}

bool SerialPrivate::failSystem(int systemError)
{
    if (serialErrorKind(systemError) == Serial::InUseError) {
        return setError(Serial::InUseError,
                        Serial::tr("%1 is in use: another program or Serial object has it open").arg(label()));
    }
    return setError(serialErrorKind(systemError), label() + QLatin1String(": ") + qt_error_string(systemError));
}

bool SerialPrivate::failNotOpen()
{
    return setError(Serial::NotOpenError, fileName.isEmpty()
                                              ? Serial::tr("The serial port is not open")
                                              : Serial::tr("The serial port %1 is not open").arg(label()));
}

qint64 SerialPrivate::failTransfer(Serial::SerialError kind, const QString &text, qint64 transferred)
{
    setError(kind, text);
    return transferred > 0 ? transferred : -1;
}

qint64 SerialPrivate::takeBufferedLocked(char *data, qint64 maxSize)
{
    const qint64 n = std::min(maxSize, bufferedLocked());
    if (n <= 0)
        return 0;
    std::memcpy(data, buffer.constData() + bufferStart, size_t(n));
    bufferStart += n;
    announced = std::max<qint64>(0, announced - n);
    if (bufferStart == bufferEnd) {
        bufferStart = bufferEnd = 0;   // the storage stays for the next arrival
    } else if (bufferStart > 65536 && bufferStart > bufferEnd / 2) {
        std::memmove(buffer.data(), buffer.constData() + bufferStart, size_t(bufferEnd - bufferStart));
        bufferEnd -= bufferStart;
        bufferStart = 0;
    }
    if (readingPaused)
        resumeReadingLocked();
    return n;
}

qsizetype SerialPrivate::lineEndLocked() const
{
    const void *newline = std::memchr(buffer.constData() + bufferStart, '\n', size_t(bufferedLocked()));
    return newline ? static_cast<const char *>(newline) - buffer.constData() : -1;
}

void SerialPrivate::dropBufferedLocked()
{
    buffer.clear();
    bufferStart = bufferEnd = 0;
}

void SerialPrivate::startNewStreamLocked()
{
    hungUp = false;
    dropBufferedLocked();
    announced = 0;
    listened = false;
    baseHoldsUnannounced = false;
    unannouncedWritten = 0;
    ++generation;
}

void SerialPrivate::resumeReadingLocked()
{
    if (!readingPaused || bufferFullLocked() || !notifier)
        return;
    // Room again: the notifier takes bytes in again, from its own thread.
    if (notifier->thread() == QThread::currentThread()) {
        notifier->setEnabled(true);
        readingPaused = false;
    } else if (!resumeQueued) {
        resumeQueued = true;
        QCoreApplication::postEvent(q, new SerialEvent(SerialEvent::resumeReadingType(), generation));
    }
}

void SerialPrivate::resumeReading()
{
    const std::lock_guard lock(mutex);
    resumeQueued = false;
    if (notifier && readingPaused && !bufferFullLocked()) {
        notifier->setEnabled(true);
        readingPaused = false;
    }
}

SerialPrivate::Pass SerialPrivate::fillBufferLocked()
{
    // One chunk; what does not fit is the next pass's (the notifier is level
    // triggered). No FIONREAD first: one system call less per arrival.
    // With a limit, no more than fits: the rest stays with the driver, whose
    // queue and the line's flow control hold the sender back.
    constexpr qsizetype chunk = 16384;
    qsizetype room = chunk;
    if (readBufferSize > 0)
        room = qsizetype(std::min<qint64>(chunk, readBufferSize - bufferedLocked()));
    Pass pass;
    if (room <= 0) {
        pass.bufferFull = true;
        pass.hungUp = hungUp;
        return pass;
    }
    // Into the storage behind what is buffered, grown only when it is short.
    if (buffer.size() - bufferEnd < room)
        buffer.resize(bufferEnd + room);
    pass = readDriverLocked(buffer.data() + bufferEnd, room);
    bufferEnd += pass.bytes;
    pass.hungUp = pass.hungUp || hungUp;
    pass.bufferFull = bufferFullLocked();
    if (pass.bytes > 0)
        wakeWaitersLocked();
    return pass;
}

qint64 SerialPrivate::takeAvailableLocked(char *data, qint64 maxSize, Pass *pass)
{
    qint64 n = takeBufferedLocked(data, maxSize);
    if (n < maxSize && bufferedLocked() == 0) {
        *pass = readDriverLocked(data + n, maxSize - n);
        n += pass->bytes;
        pass->hungUp = pass->hungUp || hungUp;
    }
    return n;
}

void SerialPrivate::reportHangUp()
{
    {
        const std::lock_guard lock(mutex);
        hungUp = true;
        if (notifier && notifier->thread() == QThread::currentThread())
            notifier->setEnabled(false);
        wakeWaitersLocked();
    }
    setError(Serial::DeviceRemovedError,
             Serial::tr("%1: the serial device is no longer available (unplugged or hung up)").arg(label()));
}

bool SerialPrivate::readyReadHeard() const
{
    static const QMetaMethod readyRead = QMetaMethod::fromSignal(&QIODevice::readyRead);
    return q->isSignalConnected(readyRead);
}

void SerialPrivate::markAnnouncedLocked()
{
    announced = bufferedLocked();
    // Asked only until a receiver was heard: QObject's look-up of the
    // signal's connections is the dearest step of an arrival.
    if (!listened)
        listened = readyReadHeard();
}

void SerialPrivate::emitReadyRead(bool announcedAlready)
{
    if (!announcedAlready) {
        if (withoutWaiting == this)
            return;   // waitForReadyRead() inside a readyRead() slot
        const std::lock_guard lock(mutex);
        markAnnouncedLocked();
    }
    const TakeWithoutWaiting scope(this);
    Q_EMIT q->readyRead();
}

qint64 SerialPrivate::read(char *data, qint64 maxSize)
{
    // A count as the system takes it: at most 2^32 - 1 bytes per call.
    const qint64 count = std::min<qint64>(maxSize, 0xffffffffLL);
    int port = -1;
    qint64 received = 0;
    bool withoutWait = false;
    bool announceBase = false;
    Pass pass;
    {
        const std::lock_guard lock(mutex);
        port = fd;
        if (port < 0)
            return -1;
        if (count <= 0)
            return 0;
        // Bytes that readyRead() announced are there to be read at once,
        // wherever the slot runs; so is everything for QIODevice's own
        // buffer (opened without Unbuffered) and for readAll()'s chunks.
        withoutWait = announced > 0 || listened || buffered || count >= takeWhatHasArrivedSize
            || withoutWaiting == this;   // the thread's variable last: the dearest look
        const qint64 announcedBefore = announced;
        received = takeAvailableLocked(data, count, &pass);
        if (buffered && received > announcedBefore) {
            // QIODevice may keep some of these in its buffer, where no
            // readyRead() would tell of them.
            baseHoldsUnannounced = true;
            announceBase = !baseAnnouncementQueued && QAbstractEventDispatcher::instance(q->thread());
            baseAnnouncementQueued = baseAnnouncementQueued || announceBase;
        }
    }
    if (announceBase)
        QCoreApplication::postEvent(q, new SerialEvent(SerialEvent::announceBufferedType(), 0));
    if (received == count)
        return received;   // the common case in a readyRead() slot
    if (withoutWait && !pass.error && !pass.hungUp)
        return received;   // what has arrived, with no clock or thread look-up
    const QDeadlineTimer deadline(count + readConstant);
    QElapsedTimer sinceLastByte;
    if (received > 0)
        sinceLastByte.start();
    const bool sharedWithNotifier = q->thread() != QThread::currentThread()
        && QAbstractEventDispatcher::instance(q->thread());

    for (;;) {
        if (received == count)
            return received;
        if (pass.error)
            return failTransfer(serialErrorKind(pass.error), label() + QLatin1String(": ") + qt_error_string(pass.error),
                                received);
        if (pass.hungUp) {
            reportHangUp();
            return received > 0 ? received : -1;
        }
        if (withoutWait)
            return received;

        // Wait for more, until the total deadline or the gap after the last
        // byte runs out, whichever comes first.
        QDeadlineTimer wait = deadline;
        if (readInterval > 0 && received > 0) {
            const qint64 gapLeft = readInterval - sinceLastByte.elapsed();
            if (gapLeft <= 0)
                return received;   // the gap after the data: not a time-out
            if (gapLeft < wait.remainingTime())
                wait = QDeadlineTimer(gapLeft);
        }
        if (wait.hasExpired()) {
            if (wait.deadlineNSecs() != deadline.deadlineNSecs())
                return received;
            // An answer to the caller, not an event worth errorOccurred().
            setError(Serial::TimeoutError, Serial::tr("%1: the read timed out").arg(label()), false);
            return received;
        }
        const PortWait w = waitForPort(port, true, sharedWithNotifier, pollTimeout(wait));
        if (w.error) {
            return failTransfer(serialErrorKind(w.error), label() + QLatin1String(": ") + qt_error_string(w.error),
                                received);
        }
        if (w.failed) {
            reportHangUp();
            return received > 0 ? received : -1;
        }
        if (!w.woken && !sharedWithNotifier)
            continue;
        const std::lock_guard lock(mutex);
        if (fd != port)
            return received > 0 ? received : -1;   // closed meanwhile
        const qint64 n = takeAvailableLocked(data + received, count - received, &pass);
        if (n > 0) {
            received += n;
            sinceLastByte.start();
        } else if (w.hangUp && !pass.error) {
            hungUp = pass.hungUp = true;   // nothing to read and never will be
        }
    }
}

qint64 SerialPrivate::write(const char *data, qint64 maxSize)
{
    int port = -1;
    {
        const std::lock_guard lock(mutex);
        port = fd;
        if (port >= 0 && hungUp)
            port = -2;
    }
    if (port == -1)
        return -1;
    {
        // A request: its answer may be waited for again.
        const std::lock_guard lock(mutex);
        listened = false;
    }
    if (port == -2) {
        reportHangUp();
        return -1;
    }
    const qint64 count = std::min<qint64>(maxSize, 0xffffffffLL);
    if (count <= 0)
        return 0;
    if (writeMode == Serial::AsynchronousWrite)
        return queueWrite(data, maxSize);

    const Transfer t = writePort(port, data, count, QDeadlineTimer(count + writeConstant));
    if (t.bytes > 0) {
        // bytesWritten() comes from the event loop, as QSerialPort's does.
        bool queue = false;
        {
            const std::lock_guard lock(mutex);
            unannouncedWritten += t.bytes;
            queue = !announcementQueued && QAbstractEventDispatcher::instance(q->thread());
            announcementQueued = announcementQueued || queue;
        }
        if (queue)
            QCoreApplication::postEvent(q, new SerialEvent(SerialEvent::announceWrittenType(), 0));
    }
    if (t.bytes == count)
        return t.bytes;
    if (t.hungUp) {
        reportHangUp();
    } else if (t.error) {
        setError(serialErrorKind(t.error), label() + QLatin1String(": ") + qt_error_string(t.error));
    } else if (t.timedOut) {
        setError(Serial::TimeoutError, Serial::tr("%1: the write timed out").arg(label()));
        return t.bytes;
    }
    return t.bytes > 0 ? t.bytes : -1;
}

void SerialPrivate::announceWritten()
{
    qint64 n = 0;
    {
        const std::lock_guard lock(mutex);
        n = unannouncedWritten;
        unannouncedWritten = 0;
        announcementQueued = false;
    }
    if (n > 0)
        Q_EMIT q->bytesWritten(n);
}

void SerialPrivate::startNotifier()
{
    // A thread that QThread::start() has just started makes its dispatcher
    // a moment later: the queued creation waits for it. The object's own
    // thread without one, or no application at all, cannot get one in time.
    const bool here = QThread::currentThread() == q->thread();
    if (!QAbstractEventDispatcher::instance(q->thread()) && (here || !QCoreApplication::instance())) {
        if (!warnedNoEventLoop) {
            warnedNoEventLoop = true;
            qWarning("Serial::open: %s: the object's thread has no event loop (no QCoreApplication yet?), "
                     "so readyRead() will not be emitted; synchronous reads work",
                     qUtf8Printable(label()));
        }
        return;
    }
    quint64 current = 0;
    {
        const std::lock_guard lock(mutex);
        current = generation;
    }
    if (here)
        createNotifier(current);
    else
        QCoreApplication::postEvent(q, new SerialEvent(SerialEvent::createNotifierType(), current));
}

void SerialPrivate::createNotifier(quint64 forGeneration)
{
    const std::lock_guard lock(mutex);
    if (fd < 0 || forGeneration != generation || notifier || hungUp)
        return;   // closed or opened again meanwhile
    notifier = newNotifierLocked(QSocketNotifier::Read);
    if (bufferFullLocked()) {
        notifier->setEnabled(false);
        readingPaused = true;
    }
}

void SerialPrivate::notifierActivated(SerialNotifier *n)
{
    Pass pass;
    // Inside this device's own readyRead() (a slot that runs an event
    // loop): the bytes wait in the buffer for that slot's reads.
    const bool nested = withoutWaiting == this;
    {
        const std::lock_guard lock(mutex);
        if (n != notifier || hungUp) {
            n->setEnabled(false);   // closed meanwhile, or nothing more to read
            if (n != notifier)
                return;
            pass.hungUp = true;
        } else {
            pass = fillBufferLocked();
            if (pass.hungUp || pass.error) {
                n->setEnabled(false);
            } else if (pass.bufferFull) {
                // The limit is reached: the rest waits in the driver until a
                // read makes room (takeBufferedLocked() resumes).
                n->setEnabled(false);
                readingPaused = true;
            }
            // What readyRead() below announces, in the same pass over the lock.
            if (pass.bytes > 0 && !nested)
                markAnnouncedLocked();
        }
    }
    ++activations;   // a close() in a slot leaves the notifier's deletion for later
    if (pass.bytes > 0 && !nested)
        emitReadyRead(true);
    if (pass.error)
        failSystem(pass.error);
    if (pass.hungUp)
        reportHangUp();
    --activations;
}

void SerialPrivate::announceBuffered()
{
    bool announce = false;
    {
        const std::lock_guard lock(mutex);
        baseAnnouncementQueued = false;
        announce = fd >= 0 && baseHoldsUnannounced && q->QIODevice::bytesAvailable() > 0;
        if (announce)
            baseHoldsUnannounced = false;
    }
    if (announce)
        emitReadyRead();
}

bool SerialPrivate::waitForReadyRead(int msecs)
{
    const QDeadlineTimer deadline(msecs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(msecs));
    const bool sharedWithNotifier = q->thread() != QThread::currentThread()
        && QAbstractEventDispatcher::instance(q->thread());
    qint64 before = -1;   // what the buffer held at the start
    for (;;) {
        int port = -1;
        Pass pass;
        bool arrived = false;
        bool full = false;
        {
            const std::lock_guard lock(mutex);
            port = fd;
            if (port >= 0) {
                if (before < 0) {
                    before = bufferedLocked();
                    // Bytes that QIODevice's own buffer took from a read
                    // and nobody was told of count as arrived.
                    if (baseHoldsUnannounced && q->QIODevice::bytesAvailable() > 0) {
                        baseHoldsUnannounced = false;
                        arrived = true;
                    }
                }
                pass = fillBufferLocked();
                // Bytes another thread's notifier took in count as well.
                arrived = arrived || bufferedLocked() > before;
                full = pass.bufferFull;
            }
        }
        if (port < 0)
            return failNotOpen();
        if (arrived) {
            emitReadyRead();
            return true;
        }
        if (pass.error)
            return failSystem(pass.error);
        if (pass.hungUp) {
            reportHangUp();
            return false;
        }
        if (deadline.hasExpired()) {
            // An answer to the caller, not an event worth errorOccurred().
            return setError(Serial::TimeoutError,
                            Serial::tr("%1: nothing arrived within %2 ms").arg(label()).arg(msecs), false);
        }
        // With the read buffer full nothing more is taken in until a read
        // makes room: only the wake from another thread's read can help.
        const PortWait w = waitForPort(port, !full, sharedWithNotifier, pollTimeout(deadline));
        if (w.error)
            return failSystem(w.error);
    }
}
