// The reading and writing of a serial port: the read buffer that the
// notifier fills in the object's thread, the synchronous reads and writes
// within their time-outs, the waits that work without an event loop, and
// the error reports with errorOccurred().
#include "serial_p.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <poll.h>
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

// A reader in another thread than the object's shares the descriptor with
// the notifier, which may take the bytes into the buffer first; it looks at
// the buffer again after this long.
constexpr int sharedPollSlice = 5;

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

SerialReadNotifier::SerialReadNotifier(int fd, QObject *parent)
    : QSocketNotifier(qintptr(fd), QSocketNotifier::Read, parent)
{
}

SerialReadNotifier::~SerialReadNotifier()
{
    setEnabled(false);   // off the event dispatcher before its descriptor goes
    ::close(int(socket()));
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

QString SerialPrivate::devicePath() const
{
    return fileName.startsWith(QLatin1Char('/')) ? fileName : QLatin1String("/dev/") + fileName;
}

QString SerialPrivate::label() const
{
    return fileName.isEmpty() ? Serial::tr("(no port name)") : devicePath();
}

bool SerialPrivate::setError(Serial::SerialError kind, const QString &text)
{
    const bool changed = kind != error || text != q->errorString();
    error = kind;
    q->setErrorString(text);
    if (changed && kind != Serial::NoError)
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
    if (bufferStart == buffer.size()) {
        buffer.resize(0);   // keeps the capacity for the next arrival
        bufferStart = 0;
    } else if (bufferStart > 65536 && bufferStart > buffer.size() / 2) {
        buffer.remove(0, bufferStart);
        bufferStart = 0;
    }
    return n;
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
    constexpr qsizetype chunk = 16384;
    const qsizetype end = buffer.size();
    buffer.resize(end + chunk);
    Pass pass = readDriverLocked(buffer.data() + end, chunk);
    buffer.resize(end + pass.bytes);
    pass.hungUp = pass.hungUp || hungUp;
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
    }
    setError(Serial::DeviceRemovedError,
             Serial::tr("%1: the serial device is no longer available (unplugged or hung up)").arg(label()));
}

void SerialPrivate::emitReadyRead()
{
    if (withoutWaiting == this)
        return;   // waitForReadyRead() inside a readyRead() slot
    const TakeWithoutWaiting scope(this);
    Q_EMIT q->readyRead();
}

qint64 SerialPrivate::read(char *data, qint64 maxSize)
{
    // A count as the system takes it: at most 2^32 - 1 bytes per call.
    const qint64 count = std::min<qint64>(maxSize, 0xffffffffLL);
    int port = -1;
    qint64 received = 0;
    Pass pass;
    {
        const std::lock_guard lock(mutex);
        port = fd;
        if (port < 0)
            return -1;
        if (count <= 0)
            return 0;
        received = takeAvailableLocked(data, count, &pass);
    }
    if (received == count)
        return received;   // the common case in a readyRead() slot
    const QDeadlineTimer deadline(count + readConstant);
    QElapsedTimer sinceLastByte;
    if (received > 0)
        sinceLastByte.start();
    const bool sharedWithNotifier = q->thread() != QThread::currentThread();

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
        if (withoutWaiting == this)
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
            setError(Serial::TimeoutError, Serial::tr("%1: the read timed out").arg(label()));
            return received;
        }
        int timeout = pollTimeout(wait);
        if (sharedWithNotifier)
            timeout = std::min(timeout, sharedPollSlice);
        pollfd p{port, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout);
        if (r < 0 && errno != EINTR) {
            const int error = errno;
            return failTransfer(serialErrorKind(error), label() + QLatin1String(": ") + qt_error_string(error), received);
        }
        if (r > 0 && (p.revents & (POLLERR | POLLNVAL)) && !(p.revents & POLLIN)) {
            reportHangUp();
            return received > 0 ? received : -1;
        }
        if (r <= 0 && !sharedWithNotifier)
            continue;
        const std::lock_guard lock(mutex);
        if (fd != port)
            return received > 0 ? received : -1;   // closed meanwhile
        const qint64 n = takeAvailableLocked(data + received, count - received, &pass);
        if (n > 0) {
            received += n;
            sinceLastByte.start();
        } else if (r > 0 && (p.revents & POLLHUP) && !pass.error) {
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
    if (port == -2) {
        reportHangUp();
        return -1;
    }
    const qint64 count = std::min<qint64>(maxSize, 0xffffffffLL);
    if (count <= 0)
        return 0;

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
        const ssize_t n = ::write(port, data + written, size_t(count - written));
        if (n > 0) {
            written += n;
            if (written == count)
                return done();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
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
    const int watched = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (watched < 0) {
        qWarning("Serial::open: %s: no readyRead(): %s", qUtf8Printable(label()),
                 qUtf8Printable(qt_error_string(errno)));
        return;
    }
    notifier = new SerialReadNotifier(watched, q);
    SerialReadNotifier *const n = notifier;
    QObject::connect(n, &QSocketNotifier::activated, q, [this, n] { notifierActivated(n); });
}

void SerialPrivate::notifierActivated(SerialReadNotifier *n)
{
    Pass pass;
    {
        const std::lock_guard lock(mutex);
        if (n != notifier || hungUp) {
            n->setEnabled(false);   // closed meanwhile, or nothing more to read
            if (n != notifier)
                return;
            pass.hungUp = true;
        } else {
            pass = fillBufferLocked();
            if (pass.hungUp || pass.error)
                n->setEnabled(false);
        }
    }
    if (pass.bytes > 0)
        emitReadyRead();
    if (pass.error)
        failSystem(pass.error);
    if (pass.hungUp)
        reportHangUp();
}

bool SerialPrivate::waitForReadyRead(int msecs)
{
    const QDeadlineTimer deadline(msecs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(msecs));
    const bool sharedWithNotifier = q->thread() != QThread::currentThread();
    qint64 before = -1;   // what the buffer held at the start
    for (;;) {
        int port = -1;
        Pass pass;
        bool arrived = false;
        {
            const std::lock_guard lock(mutex);
            port = fd;
            if (port >= 0) {
                if (before < 0)
                    before = bufferedLocked();
                pass = fillBufferLocked();
                // Bytes another thread's notifier took in count as well.
                arrived = bufferedLocked() > before;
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
            return setError(Serial::TimeoutError,
                               Serial::tr("%1: nothing arrived within %2 ms").arg(label()).arg(msecs));
        }
        int timeout = pollTimeout(deadline);
        if (sharedWithNotifier && (timeout < 0 || timeout > sharedPollSlice))
            timeout = sharedPollSlice;
        pollfd p{port, POLLIN, 0};
        if (::poll(&p, 1, timeout) < 0 && errno != EINTR)
            return failSystem(errno);
    }
}
