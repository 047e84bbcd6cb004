// The serial port device: opening, the read buffer filled from the event
// loop, the synchronous reads and writes within their time-outs, the line
// settings with their read-back, and the error reporting.
#include "serial_p.h"
#include "serialline_p.h"
#include "serialtermios_p.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

Serial::SerialError errorKind(int error)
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

// The device reading in this thread that takes what has arrived without
// waiting: set while its readyRead() is emitted and during its readAll().
thread_local const SerialPrivate *withoutWaiting = nullptr;

class TakeWithoutWaiting
{
public:
    explicit TakeWithoutWaiting(const SerialPrivate *d) : m_previous(withoutWaiting) { withoutWaiting = d; }
    ~TakeWithoutWaiting() { withoutWaiting = m_previous; }
    Q_DISABLE_COPY_MOVE(TakeWithoutWaiting)

private:
    const SerialPrivate *m_previous;
};

// Unix98 pseudo-terminal slaves (/dev/pts/N) and the legacy ones.
bool isPseudoTerminal(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    const unsigned int kind = major(st.st_rdev);
    return (kind >= 136 && kind <= 143) || kind == 3;
}

QString parityName(Serial::Parity parity)
{
    switch (parity) {
    case Serial::NoParity: return Serial::tr("no parity");
    case Serial::OddParity: return Serial::tr("odd parity");
    case Serial::EvenParity: return Serial::tr("even parity");
    case Serial::MarkParity: return Serial::tr("mark parity");
    case Serial::SpaceParity: return Serial::tr("space parity");
    }
    return Serial::tr("parity %1 (unknown)").arg(int(parity));
}

QString stopBitsName(Serial::StopBits stopBits)
{
    switch (stopBits) {
    case Serial::OneStopBit: return QStringLiteral("1");
    case Serial::OneAndHalfStopBits: return QStringLiteral("1.5");
    case Serial::TwoStopBits: return QStringLiteral("2");
    }
    return Serial::tr("%1 (unknown)").arg(int(stopBits));
}

QString flowControlName(Serial::FlowControl flow)
{
    switch (flow) {
    case Serial::NoFlowControl: return Serial::tr("no flow control");
    case Serial::HardwareFlowControl: return Serial::tr("RTS/CTS flow control");
    case Serial::SoftwareFlowControl: return Serial::tr("XON/XOFF flow control");
    }
    return Serial::tr("flow control %1 (unknown)").arg(int(flow));
}

} // namespace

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
    return setError(errorKind(systemError), label() + QLatin1String(": ") + qt_error_string(systemError));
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
            return failTransfer(errorKind(pass.error), label() + QLatin1String(": ") + qt_error_string(pass.error),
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
            return failTransfer(errorKind(error), label() + QLatin1String(": ") + qt_error_string(error), received);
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
                setError(errorKind(error), label() + QLatin1String(": ") + qt_error_string(error));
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
            setError(errorKind(error), label() + QLatin1String(": ") + qt_error_string(error));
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

Serial::Serial(QObject *parent)
    : QIODevice(parent), d(std::make_unique<SerialPrivate>(this))
{
}

Serial::~Serial()
{
    if (isOpen())
        close();
}

void Serial::setFileName(const QString &name)
{
    d->fileName = name;
}

QString Serial::fileName() const
{
    return d->fileName;
}

void *Serial::handle() const
{
    const std::lock_guard lock(d->mutex);
    return reinterpret_cast<void *>(static_cast<intptr_t>(d->fd));
}

bool Serial::open()
{
    return open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

bool Serial::open(OpenMode mode)
{
    if (isOpen()) {
        qWarning("Serial::open: Serial (%s) is already open", d->fileName.toUtf8().constData());
        return d->setError(OpenError, tr("%1 is already open in this object").arg(d->label()));
    }
    clearError();
    if (d->fileName.isEmpty())
        return d->setError(DeviceNotFoundError, tr("No serial port name is set: call setFileName() first"));

    const QString path = d->devicePath();
    int access = O_RDONLY;
    if ((mode & QIODevice::ReadWrite) == QIODevice::ReadWrite)
        access = O_RDWR;
    else if (mode & QIODevice::WriteOnly)
        access = O_WRONLY;

    const int fd = ::open(QFile::encodeName(path).constData(), access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return d->failSystem(errno);
    if (!::isatty(fd)) {
        ::close(fd);
        return d->setError(DeviceNotFoundError, tr("%1 is not a serial port (not a terminal device)").arg(path));
    }
    // Exclusive like an unshared Windows handle: the lock keeps out other
    // users of this class, root included; TIOCEXCL keeps out other programs
    // that open the port (except root's).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        return d->failSystem(error);
    }
    // Exclusive mode that another program (as root) set stays when we close.
    int wasExclusive = 0;
    if (::ioctl(fd, TIOCGEXCL, &wasExclusive) != 0)
        wasExclusive = 0;
    d->clearExclusive = !wasExclusive && ::ioctl(fd, TIOCEXCL) == 0;

    // Raw from the start: a line left in canonical mode with echo would send
    // the instrument's own bytes back to it until setSettings().
    d->savedLine = ka::saveLine(fd);
    termios t;
    if (::tcgetattr(fd, &t) == 0) {
        ka::makeRaw(t);
        ka::applyFlowControl(t, d->flow);
        ::tcsetattr(fd, TCSANOW, &t);
        ::tcgetattr(fd, &t);
        d->dataBits = ka::dataBitsOf(t);
        d->parity = ka::parityOf(t);
        d->stopBits = ka::stopBitsOf(t);
    }
    d->baudRate = qint32(ka::lineSpeed(fd).output);
    d->isPty = isPseudoTerminal(fd);

    {
        const std::lock_guard lock(d->mutex);
        d->fd = fd;
        d->hungUp = false;
        d->buffer.clear();
        d->bufferStart = 0;
        d->unannouncedWritten = 0;
        ++d->generation;
    }
    QIODevice::open(mode);
    clearError();   // QIODevice::open() empties the text
    if (mode & QIODevice::ReadOnly)
        d->startNotifier();
    return true;
}

void Serial::close()
{
    QIODevice::close();
    SerialReadNotifier *notifier = nullptr;
    int fd = -1;
    {
        const std::lock_guard lock(d->mutex);
        notifier = d->notifier;
        d->notifier = nullptr;
        fd = d->fd;
        d->fd = -1;
        d->hungUp = false;
        d->buffer.clear();
        d->bufferStart = 0;
        d->unannouncedWritten = 0;
        ++d->generation;
    }
    if (notifier) {
        if (notifier->thread() == QThread::currentThread())
            notifier->setEnabled(false);
        notifier->deleteLater();   // may be the one emitting right now
    }
    if (fd < 0)
        return;
    ka::restoreLine(fd, d->savedLine);
    // Without TIOCNXCL the port stays exclusive after the close and the next
    // open fails with EBUSY.
    if (d->clearExclusive)
        ::ioctl(fd, TIOCNXCL);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

bool Serial::setSettings(int baudRate, int dataBits, Parity parity, StopBits stopBits)
{
    const int fd = int(reinterpret_cast<intptr_t>(handle()));
    if (fd < 0) {
        qWarning("Serial::setSettings: File is not open");
        return d->failNotOpen();
    }
    termios t;
    if (::tcgetattr(fd, &t) != 0)
        return d->failSystem(errno);
    if (!ka::applySerialSettings(t, baudRate, dataBits, parity, stopBits)) {
        return d->setError(UnsupportedOperationError,
                           tr("%1: unsupported line settings: %2 baud, %3 data bits, %4, %5 stop bits")
                               .arg(d->label()).arg(baudRate).arg(dataBits)
                               .arg(parityName(parity), stopBitsName(stopBits)));
    }
    ka::applyFlowControl(t, d->flow);

    // Everything is read back; what the driver did not take puts the line
    // back as it was before this call.
    const QByteArray before = ka::saveLine(fd);
    const auto refuse = [&](const QString &text) {
        ka::restoreLine(fd, before);
        return d->setError(UnsupportedOperationError, text);
    };
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        const int error = errno;
        ka::restoreLine(fd, before);
        return d->failSystem(error);
    }
    QString speedError;
    if (!ka::setLineSpeed(fd, baudRate, ka::isStandardRate(baudRate), &speedError))
        return refuse(tr("%1: unsupported baud rate %2: %3").arg(d->label()).arg(baudRate).arg(speedError));
    termios actual;
    if (::tcgetattr(fd, &actual) != 0) {
        const int error = errno;
        ka::restoreLine(fd, before);
        return d->failSystem(error);
    }
    const int notTaken = ka::settingsNotTaken(t, actual);
    if (notTaken) {
        QStringList names;
        if (notTaken & ka::DataBitsSetting)
            names << tr("%1 data bits").arg(dataBits);
        if (notTaken & ka::ParitySetting)
            names << parityName(parity);
        if (notTaken & ka::StopBitsSetting)
            names << tr("%1 stop bits").arg(stopBitsName(stopBits));
        if (notTaken & ka::FlowControlSetting)
            names << flowControlName(d->flow);
        return refuse(tr("%1: the driver did not take %2; the line is left as it was")
                          .arg(d->label(), names.join(QLatin1String(", "))));
    }
    d->baudRate = baudRate;
    d->dataBits = dataBits;
    d->parity = parity;
    d->stopBits = stopBits;
    return true;
}

qint32 Serial::baudRate() const
{
    return d->baudRate;
}

int Serial::dataBits() const
{
    return d->dataBits;
}

Serial::Parity Serial::parity() const
{
    return d->parity;
}

Serial::StopBits Serial::stopBits() const
{
    return d->stopBits;
}

bool Serial::setTimeouts(int readInterval, int readTotalConstant, int writeTotalConstant)
{
    if (!isOpen())
        return d->failNotOpen();
    if (readInterval < 0 || readTotalConstant < 0 || writeTotalConstant < 0) {
        return d->setError(UnsupportedOperationError, tr("%1: negative time-outs (%2, %3, %4 ms)")
                                                          .arg(d->label()).arg(readInterval)
                                                          .arg(readTotalConstant).arg(writeTotalConstant));
    }
    d->readInterval = readInterval;
    d->readConstant = readTotalConstant;
    d->writeConstant = writeTotalConstant;
    return true;
}

void Serial::clearInputBuffer()
{
    if (isOpen())
        clear(Input);
}

bool Serial::clear(Directions directions)
{
    int fd = -1;
    {
        const std::lock_guard lock(d->mutex);
        fd = d->fd;
        if (fd >= 0 && (directions & Input)) {
            d->buffer.clear();
            d->bufferStart = 0;
        }
    }
    if (fd < 0)
        return d->failNotOpen();
    if (!(directions & AllDirections))
        return d->setError(UnsupportedOperationError, tr("%1: no queue to clear").arg(d->label()));
    const int queue = directions == AllDirections ? TCIOFLUSH : (directions & Input) ? TCIFLUSH : TCOFLUSH;
    if (::tcflush(fd, queue) != 0)
        return d->failSystem(errno);
    return true;
}

bool Serial::flush()
{
    int queued = 0;
    const int fd = int(reinterpret_cast<intptr_t>(handle()));
    if (fd >= 0 && ::ioctl(fd, TIOCOUTQ, &queued) != 0)
        queued = 0;
    return d->waitForOutputQueue(queued + d->writeConstant, true);
}

bool Serial::setFlowControl(FlowControl flow)
{
    termios probe{};
    if (!ka::applyFlowControl(probe, flow))
        return d->setError(UnsupportedOperationError, tr("%1: unknown flow control %2").arg(d->label()).arg(int(flow)));
    const int fd = int(reinterpret_cast<intptr_t>(handle()));
    if (fd >= 0) {
        termios t;
        if (::tcgetattr(fd, &t) != 0)
            return d->failSystem(errno);
        ka::applyFlowControl(t, flow);
        const QByteArray before = ka::saveLine(fd);
        termios actual;
        if (::tcsetattr(fd, TCSANOW, &t) != 0 || ::tcgetattr(fd, &actual) != 0) {
            const int error = errno;
            ka::restoreLine(fd, before);
            return d->failSystem(error);
        }
        if (ka::settingsNotTaken(t, actual) & ka::FlowControlSetting) {
            ka::restoreLine(fd, before);
            return d->setError(UnsupportedOperationError,
                               tr("%1: the driver did not take %2; the line is left as it was")
                                   .arg(d->label(), flowControlName(flow)));
        }
    }
    d->flow = flow;
    return true;
}

Serial::FlowControl Serial::flowControl() const
{
    return d->flow;
}

bool Serial::setDataTerminalReady(bool on)
{
    const int fd = int(reinterpret_cast<intptr_t>(handle()));
    if (fd < 0)
        return d->failNotOpen();
    int bit = TIOCM_DTR;
    if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) {
        const int error = errno;
        return d->setError(error == ENOTTY || error == EINVAL ? UnsupportedOperationError : errorKind(error),
                           tr("%1 has no modem control lines (%2)").arg(d->label(), qt_error_string(error)));
    }
    return true;
}

bool Serial::setRequestToSend(bool on)
{
    const int fd = int(reinterpret_cast<intptr_t>(handle()));
    if (fd < 0)
        return d->failNotOpen();
    int bit = TIOCM_RTS;
    if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) {
        const int error = errno;
        return d->setError(error == ENOTTY || error == EINVAL ? UnsupportedOperationError : errorKind(error),
                           tr("%1 has no modem control lines (%2)").arg(d->label(), qt_error_string(error)));
    }
    return true;
}

Serial::PinoutSignals Serial::pinoutSignals()
{
    const int fd = int(reinterpret_cast<intptr_t>(handle()));
    if (fd < 0) {
        d->failNotOpen();
        return NoSignal;
    }
    int bits = 0;
    if (::ioctl(fd, TIOCMGET, &bits) != 0) {
        const int error = errno;
        d->setError(error == ENOTTY || error == EINVAL ? UnsupportedOperationError : errorKind(error),
                    tr("%1 has no modem control lines (%2)").arg(d->label(), qt_error_string(error)));
        return NoSignal;
    }
    return ka::pinoutSignals(bits);
}

bool Serial::setBreakEnabled(bool on)
{
    const int fd = int(reinterpret_cast<intptr_t>(handle()));
    if (fd < 0)
        return d->failNotOpen();
    // A pseudo-terminal takes the request and does nothing.
    if (d->isPty)
        return d->setError(UnsupportedOperationError, tr("%1 is a pseudo-terminal, which has no break").arg(d->label()));
    if (::ioctl(fd, on ? TIOCSBRK : TIOCCBRK) != 0) {
        const int error = errno;
        return d->setError(error == ENOTTY || error == EINVAL ? UnsupportedOperationError : errorKind(error),
                           tr("%1 cannot send a break: %2").arg(d->label(), qt_error_string(error)));
    }
    return true;
}

bool Serial::sendBreak(int milliseconds)
{
    if (milliseconds < 0) {
        return d->setError(UnsupportedOperationError,
                           tr("%1: a break cannot last %2 ms").arg(d->label()).arg(milliseconds));
    }
    if (!setBreakEnabled(true))
        return false;
    QThread::msleep(ulong(milliseconds));
    return setBreakEnabled(false);
}

Serial::SerialError Serial::error() const
{
    return d->error;
}

void Serial::clearError()
{
    d->error = NoError;
    setErrorString(tr("No error"));   // an empty text reads "Unknown error"
}

qint64 Serial::bytesAvailable() const
{
    int fd = -1;
    qint64 buffered = 0;
    {
        const std::lock_guard lock(d->mutex);
        fd = d->hungUp ? -1 : d->fd;
        buffered = d->bufferedLocked();
    }
    int waiting = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &waiting) != 0)
        waiting = 0;
    return buffered + waiting + QIODevice::bytesAvailable();
}

qint64 Serial::bytesToWrite() const
{
    const int fd = int(reinterpret_cast<intptr_t>(handle()));
    int queued = 0;
    if (fd < 0 || ::ioctl(fd, TIOCOUTQ, &queued) != 0)
        return 0;
    return queued;
}

bool Serial::canReadLine() const
{
    if (QIODevice::canReadLine())
        return true;
    const std::lock_guard lock(d->mutex);
    if (d->fd < 0)
        return false;
    d->fillBufferLocked();   // a hang-up or an error shows at the next read
    return d->buffer.indexOf('\n', d->bufferStart) >= 0;
}

qint64 Serial::readLineData(char *data, qint64 maxSize)
{
    const std::lock_guard lock(d->mutex);
    if (d->fd < 0)
        return -1;
    d->fillBufferLocked();
    const qsizetype newline = d->buffer.indexOf('\n', d->bufferStart);
    const qint64 line = newline >= 0 ? newline + 1 - d->bufferStart : d->bufferedLocked();
    return d->takeBufferedLocked(data, std::min(maxSize, line));
}

QByteArray Serial::readAll()
{
    const TakeWithoutWaiting scope(d.get());
    return QIODevice::readAll();
}

bool Serial::waitForReadyRead(int msecs)
{
    const QDeadlineTimer deadline(msecs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(msecs));
    const bool sharedWithNotifier = thread() != QThread::currentThread();
    qint64 before = -1;   // what the buffer held at the start
    for (;;) {
        int fd = -1;
        SerialPrivate::Pass pass;
        bool arrived = false;
        {
            const std::lock_guard lock(d->mutex);
            fd = d->fd;
            if (fd >= 0) {
                if (before < 0)
                    before = d->bufferedLocked();
                pass = d->fillBufferLocked();
                // Bytes another thread's notifier took in count as well.
                arrived = d->bufferedLocked() > before;
            }
        }
        if (fd < 0)
            return d->failNotOpen();
        if (arrived) {
            d->emitReadyRead();
            return true;
        }
        if (pass.error)
            return d->failSystem(pass.error);
        if (pass.hungUp) {
            d->reportHangUp();
            return false;
        }
        if (deadline.hasExpired()) {
            return d->setError(TimeoutError,
                               tr("%1: nothing arrived within %2 ms").arg(d->label()).arg(msecs));
        }
        int timeout = pollTimeout(deadline);
        if (sharedWithNotifier && (timeout < 0 || timeout > sharedPollSlice))
            timeout = sharedPollSlice;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout) < 0 && errno != EINTR)
            return d->failSystem(errno);
    }
}

bool Serial::waitForBytesWritten(int msecs)
{
    qint64 unannounced = 0;
    {
        const std::lock_guard lock(d->mutex);
        unannounced = d->unannouncedWritten;
    }
    if (unannounced > 0) {
        d->announceWritten();
        return true;
    }
    return d->waitForOutputQueue(msecs < 0 ? std::numeric_limits<int>::max() : msecs, false);
}

void Serial::customEvent(QEvent *event)
{
    if (event->type() == SerialEvent::createNotifierType())
        d->createNotifier(static_cast<SerialEvent *>(event)->generation);
    else if (event->type() == SerialEvent::announceWrittenType())
        d->announceWritten();
    else
        QIODevice::customEvent(event);
}

qint64 Serial::readData(char *data, qint64 maxSize)
{
    return d->read(data, maxSize);
}

qint64 Serial::writeData(const char *data, qint64 maxSize)
{
    return d->write(data, maxSize);
}
