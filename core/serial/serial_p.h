#ifndef CORE_SERIAL_P_H
#define CORE_SERIAL_P_H

// Internal to Core: the state behind a Serial. The shared core (serial.cpp,
// serialio.cpp, serialqueuedwrite.cpp) keeps the read buffer, the signals,
// the QIODevice plumbing and the settings; the platform part (serial_unix.cpp
// and serialio_unix.cpp, or serial_win.cpp) does what touches the port
// itself, through the members marked as such below. Includes no system
// header.

#include "serial.h"

#include <QtCore/QByteArray>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEvent>
#include <QtCore/QSocketNotifier>

#include <mutex>

// Watches the port's descriptor in the Serial's own thread: for arriving
// bytes, or for room in the driver's output queue (the queued write mode).
// The descriptor belongs to the Serial; the notifier owns it only after a
// close() from another thread (see SerialPrivate::closePortLocked()), which
// can neither disable nor delete it and leaves the deletion, with the close
// of that descriptor, to the object's thread. Made by the platform part.
// Each activation goes straight to the owner's handler (notifierActivated()
// or writeNotifierActivated()), as QSerialPort's notifiers do: not through
// the activated() signals, whose two emissions would cost every arrival more
// than the handler itself.
class SerialPrivate;
class SerialNotifier : public QSocketNotifier
{
public:
    SerialNotifier(int fd, Type type, SerialPrivate *owner);
    ~SerialNotifier() override;
    int ownedFd = -1;

protected:
    bool event(QEvent *event) override;

private:
    SerialPrivate *const m_owner;
};

// Work that open() and write() leave for the object's thread: posted
// events, which Qt deletes in the receiving thread.
class SerialEvent : public QEvent
{
public:
    SerialEvent(Type type, quint64 forGeneration) : QEvent(type), generation(forGeneration) {}
    static Type createNotifierType();
    static Type announceWrittenType();
    static Type resumeReadingType();
    static Type announceBufferedType();
    static Type startWritingType();
    const quint64 generation;
};

// The kind of failure a system error code (errno, or GetLastError())
// stands for. Platform part.
Serial::SerialError serialErrorKind(int systemError);

// Names of settings in error texts.
QString parityName(Serial::Parity parity);
QString stopBitsName(Serial::StopBits stopBits);
QString flowControlName(Serial::FlowControl flow);

// While alive, reads of the device in this thread take what has arrived
// without waiting: during its readyRead() and its readAll().
class TakeWithoutWaiting
{
public:
    explicit TakeWithoutWaiting(const SerialPrivate *d);
    ~TakeWithoutWaiting();
    Q_DISABLE_COPY_MOVE(TakeWithoutWaiting)

private:
    const SerialPrivate *&m_current;   // the thread's variable
    const SerialPrivate *const m_previous;
};

class SerialPrivate
{
public:
    explicit SerialPrivate(Serial *serial) : q(serial) {}

    // What one pass over the driver found: bytes taken, a hang-up (the
    // device went away or the other side closed), or another system error.
    struct Pass
    {
        qint64 bytes = 0;
        bool hungUp = false;
        int error = 0;
        bool bufferFull = false;   // the read buffer limit left no room
    };

    // What a wait for the port found (waitForPort()).
    struct PortWait
    {
        bool woken = false;     // the port or the wake signalled before the time-out
        bool failed = false;    // the port reports an error and has nothing to read
        bool hangUp = false;    // the port reports a hang-up
        int error = 0;          // the wait itself failed: a system error code
    };

    // What a synchronous write to the driver did (writePort()).
    struct Transfer
    {
        qint64 bytes = 0;
        bool hungUp = false;
        bool timedOut = false;
        int error = 0;          // a system error code
    };

    // Line settings given while the port was closed, applied by open().
    struct PendingSettings
    {
        bool set = false;
        qint32 baudRate = 0;
        int dataBits = 0;
        Serial::Parity parity = Serial::NoParity;
        Serial::StopBits stopBits = Serial::OneStopBit;
    };

    QString label() const;   // the port as error texts name it

    // Sets error() and errorString(); errorOccurred() when either changed to
    // a failure and announce is true. Returns false, for the callers'
    // convenience.
    bool setError(Serial::SerialError kind, const QString &text, bool announce = true);
    bool failSystem(int systemError);
    bool failNotOpen();
    bool failUnsupportedSettings(int baudRate, int dataBits, Serial::Parity parity, Serial::StopBits stopBits);
    qint64 failTransfer(Serial::SerialError kind, const QString &text, qint64 transferred);

    // With the mutex held: the read buffer, and the driver without waiting.
    qint64 bufferedLocked() const { return bufferEnd - bufferStart; }
    qint64 takeBufferedLocked(char *data, qint64 maxSize);
    // The position of the first newline in the read buffer, or -1.
    qsizetype lineEndLocked() const;
    // Empties the read buffer and frees its storage.
    void dropBufferedLocked();
    // Starts a new stream for open() and close(): no data held or announced,
    // and events posted for the previous one ignored (a new generation).
    void startNewStreamLocked();
    Pass fillBufferLocked();
    // From the buffer, then straight from the driver into data.
    qint64 takeAvailableLocked(char *data, qint64 maxSize, Pass *pass);
    // Whether the read buffer limit is reached.
    bool bufferFullLocked() const { return readBufferSize > 0 && bufferedLocked() >= readBufferSize; }
    // Lets the notifier take bytes in again once a read made room; with the
    // mutex held.
    void resumeReadingLocked();

    qint64 read(char *data, qint64 maxSize);
    qint64 write(const char *data, qint64 maxSize);
    void reportHangUp();
    // Emits readyRead() and marks what the buffer holds as announced (done
    // by the caller already when announcedAlready, who also made sure that
    // this is not inside the device's own readyRead()).
    void emitReadyRead(bool announcedAlready = false);
    bool readyReadHeard() const;   // readyRead() has a receiver
    // Marks what the buffer holds as announced by the coming readyRead(),
    // and whether a receiver hears it; with the mutex held.
    void markAnnouncedLocked();
    void announceWritten();
    void announceBuffered();
    bool waitForReadyRead(int msecs);

    void startNotifier();
    void createNotifier(quint64 forGeneration);   // in the object's thread
    void notifierActivated(SerialNotifier *notifier);   // in the object's thread
    void resumeReading();   // in the object's thread, after a full buffer

    // The queued write mode (serialqueuedwrite.cpp).
    qint64 queueWrite(const char *data, qint64 maxSize);
    qint64 queuedLocked() const { return writeQueue.size() - writeQueueStart; }
    // Hands the driver what it takes now, without waiting; with the mutex
    // held. The count handed over; *error set when the port failed.
    qint64 sendQueuedLocked(int *error);
    // Reports what sendQueuedLocked() did: bytesWritten(), a failure.
    void reportSent(qint64 sent, int error);
    void startWriting();   // in the object's thread
    void writeNotifierActivated(SerialNotifier *notifier);   // in the object's thread
    bool waitForQueuedWritten(int msecs);
    bool flushQueued();

    // The platform part. Descriptors are those of the mutex-guarded fd.

    // The path that open() opens for fileName().
    QString devicePath() const;
    // Opens devicePath() exclusively with the mode's access, puts the line
    // into raw mode, reads its settings into baudRate and the rest, and
    // applies the pending settings (the time-outs are read from
    // readInterval and the rest at each call). The descriptor; -1 with the
    // error set and nothing left open when any of that fails.
    int openPort(QIODevice::OpenMode mode);
    // Puts back the line settings found at open() and gives up the
    // exclusive use; close() calls it before closePortLocked().
    void restorePort(int port);
    // Takes the notifiers off the port and closes it and the wake
    // descriptor, before close() returns; with the mutex held.
    void closePortLocked(int port);
    // Whether a port can have these settings at all (checked while closed).
    bool settingsSupported(int baudRate, int dataBits, Serial::Parity parity, Serial::StopBits stopBits) const;
    // Applies the line settings with the flow control to the open port,
    // reading every value back; false with the error set and the line as it
    // was otherwise.
    bool applySettings(int port, int baudRate, int dataBits, Serial::Parity parity, Serial::StopBits stopBits);
    // The flow control on the open port, read back as applySettings() does.
    bool applyFlowControl(int port, Serial::FlowControl flow);
    bool setModemLine(Serial::PinoutSignal line, bool on);
    Serial::PinoutSignals readPinoutSignals();
    bool setBreakEnabled(bool on);
    // Discards the driver's input, output or both; false with the error set.
    bool clearDriverQueues(int port, Serial::Directions directions);
    // Received bytes the driver holds (0 when it cannot tell).
    qint64 driverBytesAvailable(int port) const;
    // Bytes in the driver's output queue; -1 when it cannot tell.
    qint64 driverBytesToWrite(int port) const;
    // Waits up to msecs for the driver's output queue to empty; false when
    // nothing was queued (unless fromFlush) or on a time-out.
    bool waitForOutputQueue(int msecs, bool fromFlush);
    // Takes up to maxSize bytes from the driver without waiting; with the
    // mutex held.
    Pass readDriverLocked(char *data, qint64 maxSize);
    // Waits up to timeout ms (-1: no limit) for the port to become readable
    // (when watchPort) or, for a waiter in another thread than the object's
    // (shared), for the wake of wakeWaitersLocked().
    PortWait waitForPort(int port, bool watchPort, bool shared, int timeout);
    // Wakes a waiter in another thread than the object's (bytes taken in,
    // a hang-up); with the mutex held.
    void wakeWaitersLocked() const;
    // Writes count bytes before the deadline, as far as the driver takes them.
    Transfer writePort(int port, const char *data, qint64 count, const QDeadlineTimer &deadline);
    // Hands the driver what it takes of the bytes now: the count, 0 when it
    // has no room, -1 with *error set on a failure; with the mutex held.
    qint64 writeSomeLocked(const char *data, qint64 maxSize, int *error);
    // Waits up to timeout ms (-1: no limit) for room in the driver's output
    // queue; 0 or a system error code.
    int waitWritable(int port, int timeout);
    // A notifier on the open port in the object's thread; with the mutex held.
    SerialNotifier *newNotifierLocked(QSocketNotifier::Type type);

    Serial *const q;
    QString fileName;
    int readInterval = 0;
    int readConstant = 0;
    int writeConstant = 0;
    Serial::SerialError error = Serial::NoError;
    Serial::FlowControl flow = Serial::NoFlowControl;
    bool warnedNoEventLoop = false;
    qint32 baudRate = 0;
    int dataBits = 0;
    Serial::Parity parity = Serial::NoParity;
    Serial::StopBits stopBits = Serial::OneStopBit;
    PendingSettings pending;

    // What the platform part keeps about the open port.
#ifndef Q_OS_WIN
    QByteArray savedLine;          // the line settings found at open()
    bool clearExclusive = false;   // exclusive mode was set by open()
    bool isPty = false;            // a pseudo-terminal: no break, no modem lines
    int wakeFd = -1;               // eventfd for waiters in other threads; under the mutex
#endif

    // Shared with the object's thread, where the notifier takes arriving
    // bytes into the buffer while another thread may read or close.
    mutable std::mutex mutex;
    int fd = -1;                        // the open port's descriptor
    bool buffered = false;              // opened without QIODevice::Unbuffered
    // Received, not read yet: the bytes from bufferStart to bufferEnd of the
    // storage; resized only to grow, so an arrival costs no reallocation.
    mutable QByteArray buffer;
    mutable qsizetype bufferStart = 0;
    mutable qsizetype bufferEnd = 0;
    mutable qint64 announced = 0;       // head of the buffer that readyRead() announced
    bool listened = false;              // readyRead() reached a receiver since the last write()
    qint64 readBufferSize = 0;          // 0: no limit
    bool readingPaused = false;         // the notifier is off: the buffer is full
    bool resumeQueued = false;
    bool baseHoldsUnannounced = false;  // QIODevice's buffer got bytes not announced
    bool baseAnnouncementQueued = false;
    mutable bool hungUp = false;        // nothing more is read from the port
    quint64 generation = 0;             // counts open() and close()
    SerialNotifier *notifier = nullptr;   // a child of the object, in its thread
    int activations = 0;                // a notifier's slot runs
    Serial::WriteMode writeMode = Serial::SynchronousWrite;
    QByteArray writeQueue;              // queued write mode: not sent yet, from writeQueueStart
    qsizetype writeQueueStart = 0;
    SerialNotifier *writeNotifier = nullptr;   // a child of the object, in its thread
    bool startWritingQueued = false;
    int waiters = 0;                    // waiters in other threads now
    qint64 unannouncedWritten = 0;      // written, bytesWritten() not emitted yet
    bool announcementQueued = false;
};

#endif // CORE_SERIAL_P_H
