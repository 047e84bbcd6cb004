// The serial port device: the settings kept and given out, the modem lines
// and the break, and the QIODevice overrides; the reading and writing are in
// serialio.cpp, what touches the port itself in the platform part
// (serial_unix.cpp, serial_win.cpp).
#include "serial_p.h"

#include <QtCore/QThread>

#include <algorithm>
#include <limits>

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
    // Returns the value as a pointer-sized integer read under the mutex; callers here cast it back
    // to int, and a negative value means no port is open.
    return d->fileName;
}

void *Serial::handle() const
{
    const std::lock_guard lock(d->mutex);
    return reinterpret_cast<void *>(static_cast<intptr_t>(d->fd));
}

bool Serial::open()
{
    // Opens read-write and unbuffered, so d->buffered below comes out false.
    return open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

bool Serial::open(OpenMode mode)
{
    // A second open leaves the open port untouched and only records OpenError with its text.
    if (isOpen()) {
        qWarning("Serial::open: Serial (%s) is already open", d->fileName.toUtf8().constData());
        return d->setError(OpenError, tr("%1 is already open in this object").arg(d->label()));
    }
    // Clearing first means any failure below leaves its own error, not one from an earlier call.
    clearError();
    if (d->fileName.isEmpty())
        return d->setError(DeviceNotFoundError, tr("No serial port name is set: call setFileName() first"));

    // Settings given before open(), as QSerialPort takes them, are applied
    // there; a refusal fails the open with the setting named.
    const int port = d->openPort(mode);
    if (port < 0)
        return false;
    // The kept settings are consumed once a port is open; setSettings() while closed sets them
    // again.
    d->pending.set = false;

    {
        // The descriptor, the buffered flag and the new stream change together under the mutex, so
        // a thread taking the lock sees either the closed or the opened state, never a mix.
        const std::lock_guard lock(d->mutex);
        d->fd = port;
        d->buffered = !(mode & QIODevice::Unbuffered);
        d->startNewStreamLocked();
    }
    QIODevice::open(mode);
    clearError();   // QIODevice::open() empties the text
    // The notifier starts only when the mode includes reading.
    if (mode & QIODevice::ReadOnly)
        d->startNotifier();
    return true;
}

void Serial::close()
{
    // The descriptor is read under the lock, but restorePort() runs with the mutex released; the
    // lock is taken again only for the closing steps.
    QIODevice::close();
    int port = -1;
    {
        const std::lock_guard lock(d->mutex);
        port = d->fd;
    }
    if (port >= 0)
        d->restorePort(port);
    // Every descriptor goes before close() returns, so the other side sees
    // the hang-up at once, whether or not this thread runs an event loop.
    const std::lock_guard lock(d->mutex);
    d->closePortLocked(port);
    // Writes still queued are dropped, not sent, and fd = -1 then makes handle(), clear() and
    // bytesToWrite() treat the device as closed.
    d->writeQueue.clear();
    d->writeQueueStart = 0;
    d->fd = -1;
    d->startNewStreamLocked();
}

bool Serial::setSettings(int baudRate, int dataBits, Parity parity, StopBits stopBits)
{
    const int port = int(reinterpret_cast<intptr_t>(handle()));
    // Open: the settings go straight to the port and nothing is kept in pending; closed: they are
    // checked, then stored for open() and returned by the getters.
    if (port >= 0)
        return d->applySettings(port, baudRate, dataBits, parity, stopBits);
    // Closed: kept for open(), once the values are ones a port can have.
    if (!d->settingsSupported(baudRate, dataBits, parity, stopBits))
        return d->failUnsupportedSettings(baudRate, dataBits, parity, stopBits);
    d->pending = {true, baudRate, dataBits, parity, stopBits};
    d->baudRate = baudRate;
    d->dataBits = dataBits;
    d->parity = parity;
    d->stopBits = stopBits;
    return true;
}

bool SerialPrivate::failUnsupportedSettings(int baudRate, int dataBits, Serial::Parity parity,
                                            Serial::StopBits stopBits)
{
    return setError(Serial::UnsupportedOperationError,
                    Serial::tr("%1: unsupported line settings: %2 baud, %3 data bits, %4, %5 stop bits")
                        .arg(label()).arg(baudRate).arg(dataBits)
                        .arg(parityName(parity), stopBitsName(stopBits)));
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
    // Kept while closed, as the line settings are, for the next open().
    if (readInterval < 0 || readTotalConstant < 0 || writeTotalConstant < 0) {
        return d->setError(UnsupportedOperationError, tr("%1: negative time-outs (%2, %3, %4 ms)")
                                                          .arg(d->label()).arg(readInterval)
                                                          .arg(readTotalConstant).arg(writeTotalConstant));
    }
    // These values are only stored; nothing here passes them to an open port.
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
    int port = -1;
    {
        const std::lock_guard lock(d->mutex);
        port = d->fd;
        // Input drops the buffered bytes under the lock before the direction check, so a call
        // whose directions lack every bit still empties that buffer if Input is set.
        if (port >= 0 && (directions & Input)) {
            d->dropBufferedLocked();
        }
    }
    if (port < 0)
        return d->failNotOpen();
    if (!(directions & AllDirections))
        return d->setError(UnsupportedOperationError, tr("%1: no queue to clear").arg(d->label()));
    return d->clearDriverQueues(port, directions);
}

bool Serial::flush()
{
    // In asynchronous mode flush() waits on the program's own queue. Otherwise it waits for the
    // driver's queue, allowing one millisecond per byte plus writeConstant, capped at INT_MAX. For
    // example, 200 queued bytes with writeConstant 50 give 250 ms. A negative driver count counts
    // as 0.
    if (d->writeMode == AsynchronousWrite)
        return d->flushQueued();
    const int port = int(reinterpret_cast<intptr_t>(handle()));
    const qint64 queued = port >= 0 ? std::max<qint64>(0, d->driverBytesToWrite(port)) : 0;
    return d->waitForOutputQueue(int(std::min<qint64>(queued + d->writeConstant, std::numeric_limits<int>::max())),
                                 true);
}

bool Serial::setFlowControl(FlowControl flow)
{
    // Any value outside the three known modes is refused before the port is touched.
    if (flow != NoFlowControl && flow != HardwareFlowControl && flow != SoftwareFlowControl)
        return d->setError(UnsupportedOperationError, tr("%1: unknown flow control %2").arg(d->label()).arg(int(flow)));
    const int port = int(reinterpret_cast<intptr_t>(handle()));
    if (port >= 0 && !d->applyFlowControl(port, flow))
        return false;
    // The mode is stored only when the port accepted it, or when no port is open.
    d->flow = flow;
    return true;
}

Serial::FlowControl Serial::flowControl() const
{
    return d->flow;
}

bool Serial::setDataTerminalReady(bool on)
{
    return d->setModemLine(DataTerminalReadySignal, on);
}

bool Serial::setRequestToSend(bool on)
{
    return d->setModemLine(RequestToSendSignal, on);
}

Serial::PinoutSignals Serial::pinoutSignals()
{
    return d->readPinoutSignals();
}

bool Serial::setBreakEnabled(bool on)
{
    return d->setBreakEnabled(on);
}

bool Serial::sendBreak(int milliseconds)
{
    // A negative duration is refused before the break is raised.
    if (milliseconds < 0) {
        return d->setError(UnsupportedOperationError,
                           tr("%1: a break cannot last %2 ms").arg(d->label()).arg(milliseconds));
    }
    // If raising the break fails, there is no sleep and no attempt to lower it.
    if (!setBreakEnabled(true))
        return false;
    // This blocks the calling thread for the whole break; 0 ms raises and lowers it back to back.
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
    int port = -1;
    qint64 buffered = 0;
    {
        const std::lock_guard lock(d->mutex);
        // After a hang-up the driver is not asked, so only the program's buffer and QIODevice's
        // count add up.
        port = d->hungUp ? -1 : d->fd;
        buffered = d->bufferedLocked();
    }
    const qint64 waiting = port >= 0 ? d->driverBytesAvailable(port) : 0;
    // The sum of three sources: the private buffer, bytes waiting in the driver, and QIODevice's
    // own buffer.
    return buffered + waiting + QIODevice::bytesAvailable();
}

void Serial::setReadBufferSize(qint64 size)
{
    const std::lock_guard lock(d->mutex);
    // A negative size is stored as 0; resumeReadingLocked() then acts on the new limit.
    d->readBufferSize = std::max<qint64>(0, size);
    d->resumeReadingLocked();
}

qint64 Serial::readBufferSize() const
{
    const std::lock_guard lock(d->mutex);
    return d->readBufferSize;
}

qint64 Serial::bytesToWrite() const
{
    int port = -1;
    qint64 waiting = 0;
    {
        const std::lock_guard lock(d->mutex);
        port = d->fd;
        waiting = d->queuedLocked();
    }
    const qint64 queued = port >= 0 ? d->driverBytesToWrite(port) : -1;
    // The driver count is -1 when closed, and a count of 0 or less adds nothing. For example, 10
    // queued bytes with a driver count of 0 give 10.
    return queued > 0 ? waiting + queued : waiting;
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
    return d->lineEndLocked() >= 0;
}

qint64 Serial::readLineData(char *data, qint64 maxSize)
{
    const std::lock_guard lock(d->mutex);
    if (d->fd < 0)
        return -1;
    d->fillBufferLocked();
    const qsizetype newline = d->lineEndLocked();
    // The line length includes the newline. For example, with bufferStart 4 and a newline at 9,
    // the line is 6 bytes. Without a newline all buffered bytes count, and maxSize caps either
    // case.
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
    // Synchronous mode: bytes already written but not yet announced are announced now, and the
    // call returns true without waiting on the port.
    qint64 unannounced = 0;
    {
        const std::lock_guard lock(d->mutex);
        unannounced = d->unannouncedWritten;
    }
    if (unannounced > 0) {
        d->announceWritten();
        return true;
    }
    // A negative msecs means waiting with no practical limit, passed on as INT_MAX.
    return d->waitForOutputQueue(msecs < 0 ? std::numeric_limits<int>::max() : msecs, false);
}

void Serial::customEvent(QEvent *event)
{
    // Each SerialEvent type posted to this object is routed to its handler on the object's thread;
    // any other event goes to QIODevice.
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
    // The QIODevice read path and write path go straight to the private implementation, which
    // holds the buffers and the queue.
    return d->read(data, maxSize);
}

qint64 Serial::writeData(const char *data, qint64 maxSize)
{
    return d->write(data, maxSize);
}
