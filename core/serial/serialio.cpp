// The reading and writing of a serial port: the read buffer that the
// notifier fills in the object's thread, the synchronous reads and writes
// within their time-outs, the waits that work without an event loop, and
// the error reports with errorOccurred().
#include "serial_p.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QMetaMethod>
#include <QtCore/QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <vector>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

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

// Without a wake descriptor (none could be made), a waiter in another thread
// than the object's looks at the read buffer again after this long.
constexpr int fallbackPollSlice = 5;

// The device reading in this thread that takes what has arrived without
// waiting: set while its readyRead() is emitted and during its readAll().
thread_local const SerialPrivate *withoutWaiting = nullptr;

} // namespace

Serial::SerialError serialErrorKind(int error)
{
    switch (error) {
    case ENOENT: case ENODEV: case ENXIO: case ENOTTY: return Serial::DeviceNotFoundError;
    case EACCES: case EPERM: case EROFS: return Serial::PermissionError;
    case EBUSY: return Serial::InUseError;
    case EIO: return Serial::DeviceRemovedError;
    case EINVAL: return Serial::UnsupportedOperationError;
    default: return Serial::UnknownError;
    }
}

TakeWithoutWaiting::TakeWithoutWaiting(const SerialPrivate *d)
    : m_previous(withoutWaiting)
{
    withoutWaiting = d;
}

TakeWithoutWaiting::~TakeWithoutWaiting()
{
    withoutWaiting = m_previous;
}

SerialNotifier::SerialNotifier(int fd, Type type, QObject *parent)
    : QSocketNotifier(qintptr(fd), type, parent)
{
}

SerialNotifier::~SerialNotifier()
{
    setEnabled(false);   // off the event dispatcher before its descriptor goes
    if (ownedFd >= 0)
        ::close(ownedFd);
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

QString SerialPrivate::devicePath() const
{
    return fileName.startsWith(QLatin1Char('/')) ? fileName : QLatin1String("/dev/") + fileName;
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
    if (systemError == EBUSY) {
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
    if (bufferStart == buffer.size()) {
        buffer.resize(0);   // keeps the capacity for the next arrival
        bufferStart = 0;
    } else if (bufferStart > 65536 && bufferStart > buffer.size() / 2) {
        buffer.remove(0, bufferStart);
        bufferStart = 0;
    }
    if (readingPaused && !bufferFullLocked()) {
        // Room again: the notifier takes bytes in again, from its own thread.
        if (notifier && notifier->thread() == QThread::currentThread()) {
            notifier->setEnabled(true);
            readingPaused = false;
        } else if (notifier && !resumeQueued) {
            resumeQueued = true;
            QCoreApplication::postEvent(q, new SerialEvent(SerialEvent::resumeReadingType(), generation));
        }
    }
    return n;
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

void SerialPrivate::wakeWaitersLocked() const
{
    if (waiters > 0 && wakeFd >= 0) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
    }
}

int SerialPrivate::wakeDescriptorLocked()
{
    if (wakeFd < 0)
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return wakeFd;
}

SerialPrivate::Pass SerialPrivate::readDriverLocked(char *data, qint64 maxSize)
{
    Pass pass;
    while (pass.bytes < maxSize && fd >= 0 && !hungUp) {
        const ssize_t n = ::read(fd, data + pass.bytes, size_t(maxSize - pass.bytes));
        if (n > 0) {
            pass.bytes += n;
            if (n < maxSize - (pass.bytes - n))
                break;   // all there was: no second call only to hear EAGAIN
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        // VMIN is 1, so 0 is the end of the line; EIO is a pseudo-terminal
        // whose other side closed, or a device that went away.
        if (n == 0 || errno == EIO) {
            hungUp = true;
            pass.hungUp = true;
        } else {
            pass.error = errno;
        }
        break;
    }
    return pass;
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
    const qsizetype end = buffer.size();
    buffer.resize(end + room);
    pass = readDriverLocked(buffer.data() + end, room);
    buffer.resize(end + pass.bytes);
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

void SerialPrivate::emitReadyRead(bool announcedAlready)
{
    if (withoutWaiting == this)
        return;   // waitForReadyRead() inside a readyRead() slot
    if (!announcedAlready) {
        const bool heard = readyReadHeard();
        const std::lock_guard lock(mutex);
        announced = bufferedLocked();
        listened = listened || heard;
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
        withoutWait = withoutWaiting == this || announced > 0 || listened || buffered
            || count >= takeWhatHasArrivedSize;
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
        short revents = 0;
        const int r = waitForPort(port, true, sharedWithNotifier, pollTimeout(wait), &revents);
        if (r < 0) {
            const int error = errno;
            return failTransfer(serialErrorKind(error), label() + QLatin1String(": ") + qt_error_string(error), received);
        }
        if (r > 0 && (revents & (POLLERR | POLLNVAL)) && !(revents & POLLIN)) {
            reportHangUp();
            return received > 0 ? received : -1;
        }
        if (r == 0 && !sharedWithNotifier)
            continue;
        const std::lock_guard lock(mutex);
        if (fd != port)
            return received > 0 ? received : -1;   // closed meanwhile
        const qint64 n = takeAvailableLocked(data + received, count - received, &pass);
        if (n > 0) {
            received += n;
            sinceLastByte.start();
        } else if (r > 0 && (revents & POLLHUP) && !pass.error) {
            hungUp = pass.hungUp = true;   // nothing to read and never will be
        }
    }
}

int SerialPrivate::waitForPort(int port, bool watchPort, bool shared, int timeout, short *revents)
{
    // A waiter in another thread than the object's shares the port with the
    // notifier, which may take the bytes in first: the notifier wakes it
    // through the wake descriptor.
    int wake = -1;
    if (shared) {
        const std::lock_guard lock(mutex);
        wake = wakeDescriptorLocked();
        ++waiters;
        // Taken in between the caller's look and now: no need to sleep.
        if (bufferedLocked() > 0 || hungUp)
            timeout = 0;
    }
    if (shared && wake < 0 && (timeout < 0 || timeout > fallbackPollSlice))
        timeout = fallbackPollSlice;
    pollfd p[2] = {{watchPort ? port : -1, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, timeout);
    const int pollError = errno;
    if (shared) {
        const std::lock_guard lock(mutex);
        --waiters;
        quint64 value = 0;
        if (wake >= 0 && wakeFd == wake)
            [[maybe_unused]] const ssize_t n = ::read(wake, &value, sizeof value);
    }
    *revents = p[0].revents;
    if (r < 0 && pollError == EINTR)
        r = 0;
    errno = pollError;
    return r;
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

    const QDeadlineTimer deadline(count + writeConstant);
    qint64 written = 0;
    const auto done = [this, &written] {
        if (written <= 0)
            return written;
        bool queue = false;
        {
            const std::lock_guard lock(mutex);
            unannouncedWritten += written;
            queue = !announcementQueued && QAbstractEventDispatcher::instance(q->thread());
            announcementQueued = announcementQueued || queue;
        }
        if (queue)
            QCoreApplication::postEvent(q, new SerialEvent(SerialEvent::announceWrittenType(), 0));
        return written;
    };
    for (;;) {
        // In chunks, as QSerialPort writes: a large request costs the tty
        // layer more than it gains.
        const ssize_t n = ::write(port, data + written, size_t(std::min<qint64>(count - written, 16384)));
        if (n > 0) {
            written += n;
            if (written == count)
                return done();
            // The driver took what it had room for: wait for more room
            // rather than hear EAGAIN from another call.
        } else if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            const int error = errno;
            if (error == EIO) {
                reportHangUp();
            } else {
                setError(serialErrorKind(error), label() + QLatin1String(": ") + qt_error_string(error));
            }
            done();
            return written > 0 ? written : -1;
        }
        if (deadline.hasExpired()) {
            setError(Serial::TimeoutError, Serial::tr("%1: the write timed out").arg(label()));
            return done();
        }
        pollfd p{port, POLLOUT, 0};
        const int r = ::poll(&p, 1, pollTimeout(deadline));
        if (r < 0 && errno != EINTR) {
            const int error = errno;
            setError(serialErrorKind(error), label() + QLatin1String(": ") + qt_error_string(error));
            done();
            return written > 0 ? written : -1;
        }
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT)) {
            reportHangUp();
            done();
            return written > 0 ? written : -1;
        }
    }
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

bool SerialPrivate::waitForOutputQueue(int msecs, bool fromFlush)
{
    int port = -1;
    {
        const std::lock_guard lock(mutex);
        port = fd;
    }
    if (port < 0)
        return failNotOpen();
    int queued = 0;
    if (::ioctl(port, TIOCOUTQ, &queued) != 0)
        return failSystem(errno);
    if (queued == 0 && !fromFlush)
        return false;   // nothing written that is still to go
    const QDeadlineTimer deadline(msecs);
    while (queued > 0) {
        if (deadline.hasExpired()) {
            return setError(Serial::TimeoutError,
                            Serial::tr("%1: %2 bytes were still not sent after %3 ms").arg(label()).arg(queued).arg(msecs));
        }
        // The time the line needs for what is queued (ten bits a byte),
        // then look again.
        const qint64 needed = baudRate > 0 ? qint64(queued) * 10000 / baudRate + 1 : 1;
        QThread::msleep(ulong(std::clamp<qint64>(needed, 1, std::max<qint64>(1, deadline.remainingTime()))));
        if (::ioctl(port, TIOCOUTQ, &queued) != 0)
            return failSystem(errno);
    }
    // The last character may still be in the transmitter.
    if (::tcdrain(port) != 0 && errno != EINTR)
        return failSystem(errno);
    return true;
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
    notifier = new SerialNotifier(fd, QSocketNotifier::Read, q);
    SerialNotifier *const n = notifier;
    QObject::connect(n, &QSocketNotifier::activated, q, [this, n] { notifierActivated(n); });
    if (bufferFullLocked()) {
        n->setEnabled(false);
        readingPaused = true;
    }
}

int SerialPrivate::releaseNotifiersLocked(int port)
{
    SerialNotifier *const notifiers[2] = {notifier, writeNotifier};
    notifier = nullptr;
    writeNotifier = nullptr;
    readingPaused = false;
    std::vector<SerialNotifier *> elsewhere;
    for (SerialNotifier *n : notifiers) {
        if (!n)
            continue;
        if (n->thread() != QThread::currentThread()) {
            elsewhere.push_back(n);
            continue;
        }
        n->setEnabled(false);   // off the dispatcher: the descriptor can go
        if (activations > 0)
            n->deleteLater();   // it may be emitting right now
        else
            delete n;
    }
    if (elsewhere.empty())
        return port;
    // The notifiers' thread may be polling the descriptor this moment, and
    // only that thread may disable them. The port is released at once by
    // putting a descriptor that never becomes readable in its place; a
    // notifier closes that one when its thread deletes it.
    QThread *const owner = elsewhere.front()->thread();   // before a deleteLater() may take effect
    int toClose = port;
    const int placeholder = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (placeholder >= 0 && ::dup3(placeholder, port, O_CLOEXEC) == port) {
        elsewhere.front()->ownedFd = port;
        toClose = -1;
    }
    if (placeholder >= 0)
        ::close(placeholder);
    for (SerialNotifier *n : elsewhere)
        n->deleteLater();
    // A poll() in that thread holds the port until it returns: wake it, so
    // the port goes now and not at the next event there.
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(owner))
        dispatcher->wakeUp();
    return toClose;
}

void SerialPrivate::notifierActivated(SerialNotifier *n)
{
    Pass pass;
    const bool heard = readyReadHeard();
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
            if (pass.bytes > 0 && withoutWaiting != this) {
                announced = bufferedLocked();
                listened = listened || heard;
            }
        }
    }
    ++activations;   // a close() in a slot leaves the notifier's deletion for later
    if (pass.bytes > 0)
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
        short revents = 0;
        if (waitForPort(port, !full, sharedWithNotifier, pollTimeout(deadline), &revents) < 0)
            return failSystem(errno);
    }
}
