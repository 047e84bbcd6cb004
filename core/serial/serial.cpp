// The serial port device: opening and closing, the line settings with their
// read-back, the modem lines and the break; the reading and writing are in
// serialio.cpp.
#include "serial_p.h"
#include "serialline_p.h"
#include "serialtermios_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QThread>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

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

    // Undoes what open() did so far when a later step fails.
    const auto giveUp = [&](int error, bool lineSaved) {
        if (lineSaved)
            ka::restoreLine(fd, d->savedLine);
        if (d->clearExclusive)
            ::ioctl(fd, TIOCNXCL);
        ::flock(fd, LOCK_UN);
        ::close(fd);
        return error ? d->failSystem(error) : false;
    };

    // Raw from the start: a line left in canonical mode with echo would send
    // the instrument's own bytes back to it until setSettings().
    d->savedLine = ka::saveLine(fd);
    if (d->savedLine.isEmpty())
        return giveUp(errno ? errno : EIO, false);
    termios t;
    if (::tcgetattr(fd, &t) != 0)
        return giveUp(errno, false);
    ka::makeRaw(t);
    ka::applyFlowControl(t, d->flow);
    if (::tcsetattr(fd, TCSANOW, &t) != 0 || ::tcgetattr(fd, &t) != 0)
        return giveUp(errno, true);
    d->dataBits = ka::dataBitsOf(t);
    d->parity = ka::parityOf(t);
    d->stopBits = ka::stopBitsOf(t);
    d->baudRate = qint32(ka::lineSpeed(fd).output);
    d->isPty = isPseudoTerminal(fd);

    // Settings given before open(), as QSerialPort takes them; a refusal
    // fails the open with the setting named.
    if (d->pending.set) {
        if (!d->applySettings(fd, d->pending.baudRate, d->pending.dataBits, d->pending.parity,
                              d->pending.stopBits)) {
            return giveUp(0, true);
        }
        d->pending.set = false;
    }

    {
        const std::lock_guard lock(d->mutex);
        d->fd = fd;
        d->buffered = !(mode & QIODevice::Unbuffered);
        d->hungUp = false;
        d->buffer.clear();
        d->bufferStart = 0;
        d->announced = 0;
        d->listened = false;
        d->baseHoldsUnannounced = false;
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
    int port = -1;
    {
        const std::lock_guard lock(d->mutex);
        port = d->fd;
    }
    if (port >= 0) {
        ka::restoreLine(port, d->savedLine);
        // Without TIOCNXCL the port stays exclusive after the close and the
        // next open fails with EBUSY.
        if (d->clearExclusive)
            ::ioctl(port, TIOCNXCL);
        ::flock(port, LOCK_UN);
    }
    // Every descriptor goes before close() returns, so the other side sees
    // the hang-up at once, whether or not this thread runs an event loop.
    int toClose = -1;
    int wake = -1;
    {
        const std::lock_guard lock(d->mutex);
        toClose = d->releaseNotifiersLocked(port);
        d->writeQueue.clear();
        d->writeQueueStart = 0;
        d->fd = -1;
        d->hungUp = false;
        d->buffer.clear();
        d->bufferStart = 0;
        d->announced = 0;
        d->listened = false;
        d->baseHoldsUnannounced = false;
        d->unannouncedWritten = 0;
        ++d->generation;
        wake = d->wakeFd;
        d->wakeFd = -1;
    }
    if (toClose >= 0)
        ::close(toClose);
    if (wake >= 0)
        ::close(wake);
}

bool Serial::setSettings(int baudRate, int dataBits, Parity parity, StopBits stopBits)
{
    const int fd = int(reinterpret_cast<intptr_t>(handle()));
    if (fd >= 0)
        return d->applySettings(fd, baudRate, dataBits, parity, stopBits);
    // Closed: kept for open(), once the values are ones a port can have.
    termios probe{};
    if (baudRate <= 0 || !ka::applySerialSettings(probe, baudRate, dataBits, parity, stopBits)) {
        return d->setError(UnsupportedOperationError,
                           tr("%1: unsupported line settings: %2 baud, %3 data bits, %4, %5 stop bits")
                               .arg(d->label()).arg(baudRate).arg(dataBits)
                               .arg(parityName(parity), stopBitsName(stopBits)));
    }
    d->pending = {true, baudRate, dataBits, parity, stopBits};
    d->baudRate = baudRate;
    d->dataBits = dataBits;
    d->parity = parity;
    d->stopBits = stopBits;
    return true;
}

bool SerialPrivate::applySettings(int fd, int baudRate, int dataBits, Serial::Parity parity, Serial::StopBits stopBits)
{
    termios t;
    if (::tcgetattr(fd, &t) != 0)
        return failSystem(errno);
    if (baudRate <= 0 || !ka::applySerialSettings(t, baudRate, dataBits, parity, stopBits)) {
        return setError(Serial::UnsupportedOperationError,
                        Serial::tr("%1: unsupported line settings: %2 baud, %3 data bits, %4, %5 stop bits")
                            .arg(label()).arg(baudRate).arg(dataBits)
                            .arg(parityName(parity), stopBitsName(stopBits)));
    }
    ka::applyFlowControl(t, flow);

    // Everything is read back; what the driver did not take puts the line
    // back as it was before this call.
    const QByteArray before = ka::saveLine(fd);
    const auto refuse = [&](const QString &text) {
        ka::restoreLine(fd, before);
        return setError(Serial::UnsupportedOperationError, text);
    };
    const auto notTakenNames = [&](int notTaken) {
        QStringList names;
        if (notTaken & ka::DataBitsSetting)
            names << Serial::tr("%1 data bits").arg(dataBits);
        if (notTaken & ka::ParitySetting)
            names << parityName(parity);
        if (notTaken & ka::StopBitsSetting)
            names << Serial::tr("%1 stop bits").arg(stopBitsName(stopBits));
        if (notTaken & ka::FlowControlSetting)
            names << flowControlName(flow);
        return names.join(QLatin1String(", "));
    };
    termios current;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        const int error = errno;
        ka::restoreLine(fd, before);
        // Some drivers (a pseudo-terminal among them) refuse a character
        // format they cannot make with EINVAL: name what would change.
        const int changed = error == EINVAL && ::tcgetattr(fd, &current) == 0 ? ka::settingsNotTaken(t, current) : 0;
        if (changed) {
            return refuse(Serial::tr("%1: the driver did not take %2; the line is left as it was")
                              .arg(label(), notTakenNames(changed)));
        }
        if (error == EINVAL)
            return refuse(Serial::tr("%1: unsupported baud rate %2").arg(label()).arg(baudRate));
        return failSystem(error);
    }
    QString speedError;
    if (!ka::setLineSpeed(fd, baudRate, ka::isStandardRate(baudRate), &speedError))
        return refuse(Serial::tr("%1: unsupported baud rate %2: %3").arg(label()).arg(baudRate).arg(speedError));
    termios actual;
    if (::tcgetattr(fd, &actual) != 0) {
        const int error = errno;
        ka::restoreLine(fd, before);
        return failSystem(error);
    }
    const int notTaken = ka::settingsNotTaken(t, actual);
    if (notTaken) {
        return refuse(Serial::tr("%1: the driver did not take %2; the line is left as it was")
                          .arg(label(), notTakenNames(notTaken)));
    }
    this->baudRate = baudRate;
    this->dataBits = dataBits;
    this->parity = parity;
    this->stopBits = stopBits;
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
    if (d->writeMode == AsynchronousWrite)
        return d->flushQueued();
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

bool SerialPrivate::setModemLine(int bit, bool on)
{
    const int port = int(reinterpret_cast<intptr_t>(q->handle()));
    if (port < 0)
        return failNotOpen();
    if (::ioctl(port, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) {
        const int error = errno;
        return setError(error == ENOTTY || error == EINVAL ? Serial::UnsupportedOperationError : serialErrorKind(error),
                        Serial::tr("%1 has no modem control lines (%2)").arg(label(), qt_error_string(error)));
    }
    return true;
}

bool Serial::setDataTerminalReady(bool on)
{
    return d->setModemLine(TIOCM_DTR, on);
}

bool Serial::setRequestToSend(bool on)
{
    return d->setModemLine(TIOCM_RTS, on);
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
        d->setError(error == ENOTTY || error == EINVAL ? UnsupportedOperationError : serialErrorKind(error),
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
        return d->setError(error == ENOTTY || error == EINVAL ? UnsupportedOperationError : serialErrorKind(error),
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

void Serial::setReadBufferSize(qint64 size)
{
    const std::lock_guard lock(d->mutex);
    d->readBufferSize = std::max<qint64>(0, size);
    if (d->readingPaused && !d->bufferFullLocked() && d->notifier
        && d->notifier->thread() == QThread::currentThread()) {
        d->notifier->setEnabled(true);
        d->readingPaused = false;
    } else if (d->readingPaused && !d->bufferFullLocked() && d->notifier && !d->resumeQueued) {
        d->resumeQueued = true;
        QCoreApplication::postEvent(this, new SerialEvent(SerialEvent::resumeReadingType(), d->generation));
    }
}

qint64 Serial::readBufferSize() const
{
    const std::lock_guard lock(d->mutex);
    return d->readBufferSize;
}

qint64 Serial::bytesToWrite() const
{
    int fd = -1;
    qint64 waiting = 0;
    {
        const std::lock_guard lock(d->mutex);
        fd = d->fd;
        waiting = d->queuedLocked();
    }
    int queued = 0;
    if (fd < 0 || ::ioctl(fd, TIOCOUTQ, &queued) != 0)
        return waiting;
    return waiting + queued;
}

void Serial::setWriteMode(WriteMode mode)
{
    if (mode == d->writeMode)
        return;
    if (mode == SynchronousWrite) {
        // What is queued goes first, so the order of the bytes stays.
        while (d->waitForQueuedWritten(d->writeConstant + 1000)) {
        }
        const std::lock_guard lock(d->mutex);
        d->writeQueue.clear();
        d->writeQueueStart = 0;
    }
    d->writeMode = mode;
}

Serial::WriteMode Serial::writeMode() const
{
    return d->writeMode;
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

bool Serial::waitForReadyRead(int msecs)
{
    return d->waitForReadyRead(msecs);
}

bool Serial::waitForBytesWritten(int msecs)
{
    if (d->writeMode == AsynchronousWrite)
        return d->waitForQueuedWritten(msecs);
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
    else if (event->type() == SerialEvent::resumeReadingType())
        d->resumeReading();
    else if (event->type() == SerialEvent::announceBufferedType())
        d->announceBuffered();
    else if (event->type() == SerialEvent::startWritingType())
        d->startWriting();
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
