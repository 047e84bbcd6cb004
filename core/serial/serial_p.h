#ifndef CORE_SERIAL_P_H
#define CORE_SERIAL_P_H

// Internal to Core: the state behind a Serial. Includes no termios header.

#include "serial.h"

#include <QtCore/QByteArray>
#include <QtCore/QEvent>
#include <QtCore/QSocketNotifier>

#include <mutex>

// Watches the port's descriptor in the Serial's own thread: for arriving
// bytes, or for room in the driver's output queue (the queued write mode). The descriptor belongs to the Serial; the notifier owns it only
// after a close() from another thread (see SerialPrivate::releaseNotifier()),
// which can neither disable nor delete it and leaves the deletion, with the
// close of that descriptor, to the object's thread.
class SerialNotifier : public QSocketNotifier
{
public:
    SerialNotifier(int fd, Type type, QObject *parent);
    ~SerialNotifier() override;
    int ownedFd = -1;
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

// The kind of failure an errno value stands for.
Serial::SerialError serialErrorKind(int error);

class SerialPrivate;

// While alive, reads of the device in this thread take what has arrived
// without waiting: during its readyRead() and its readAll().
class TakeWithoutWaiting
{
public:
    explicit TakeWithoutWaiting(const SerialPrivate *d);
    ~TakeWithoutWaiting();
    Q_DISABLE_COPY_MOVE(TakeWithoutWaiting)

private:
    const SerialPrivate *m_previous;
};

class SerialPrivate
{
public:
    explicit SerialPrivate(Serial *serial) : q(serial) {}

    // What one pass over the driver found: bytes taken, a hang-up (read()
    // gave 0 or EIO), or another system error.
    struct Pass
    {
        qint64 bytes = 0;
        bool hungUp = false;
        int error = 0;
        bool bufferFull = false;   // the read buffer limit left no room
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

    QString devicePath() const;
    QString label() const;   // the port as error texts name it

    // Sets error() and errorString(); errorOccurred() when either changed to
    // a failure and announce is true. Returns false, for the callers'
    // convenience.
    bool setError(Serial::SerialError kind, const QString &text, bool announce = true);
    bool failSystem(int error);
    bool failNotOpen();
    qint64 failTransfer(Serial::SerialError kind, const QString &text, qint64 transferred);
    // Applies the line settings to the open descriptor, reading every value
    // back; false with the error set and the line as it was otherwise.
    bool applySettings(int port, int baudRate, int dataBits, Serial::Parity parity, Serial::StopBits stopBits);

    // With the mutex held: the read buffer, and the driver without waiting.
    qint64 bufferedLocked() const { return buffer.size() - bufferStart; }
    qint64 takeBufferedLocked(char *data, qint64 maxSize);
    Pass readDriverLocked(char *data, qint64 maxSize);
    Pass fillBufferLocked();
    // From the buffer, then straight from the driver into data.
    qint64 takeAvailableLocked(char *data, qint64 maxSize, Pass *pass);
    // Whether the read buffer limit is reached.
    bool bufferFullLocked() const { return readBufferSize > 0 && bufferedLocked() >= readBufferSize; }
    // Wakes a waiter in another thread than the object's (bytes taken in,
    // a hang-up).
    void wakeWaitersLocked() const;
    // Waits up to timeout ms (-1: no limit) for the port to become readable
    // (when watchPort) or, for a waiter in another thread than the object's
    // (shared), for the notifier's wake. poll()'s result; revents of the port.
    int waitForPort(int port, bool watchPort, bool shared, int timeout, short *revents);
    // The descriptor such a waiter polls beside the port; made at its first
    // wait, closed by close(). -1 when it cannot be made.
    int wakeDescriptorLocked();

    qint64 read(char *data, qint64 maxSize);
    qint64 write(const char *data, qint64 maxSize);
    void reportHangUp();
    // Emits readyRead() and marks what the buffer holds as announced (done
    // by the caller already when announcedAlready).
    void emitReadyRead(bool announcedAlready = false);
    bool readyReadHeard() const;   // readyRead() has a receiver
    void announceWritten();
    void announceBuffered();
    bool waitForReadyRead(int msecs);
    bool waitForOutputQueue(int msecs, bool fromFlush);
    bool setModemLine(int bit, bool on);

    void startNotifier();
    void createNotifier(quint64 forGeneration);   // in the object's thread
    void notifierActivated(SerialNotifier *notifier);   // in the object's thread
    void resumeReading();   // in the object's thread, after a full buffer
    // Takes the notifiers off the port before its descriptor is closed; with
    // the mutex held. Returns the descriptor that the caller is to close, or
    // -1 when a notifier took it over (a close() from another thread).
    int releaseNotifiersLocked(int port);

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

    Serial *const q;
    QString fileName;
    int readInterval = 0;
    int readConstant = 0;
    int writeConstant = 0;
    Serial::SerialError error = Serial::NoError;
    Serial::FlowControl flow = Serial::NoFlowControl;
    QByteArray savedLine;          // the line settings found at open()
    bool clearExclusive = false;   // exclusive mode was set by open()
    bool isPty = false;            // a pseudo-terminal: no break, no modem lines
    bool warnedNoEventLoop = false;
    qint32 baudRate = 0;
    int dataBits = 0;
    Serial::Parity parity = Serial::NoParity;
    Serial::StopBits stopBits = Serial::OneStopBit;
    PendingSettings pending;

    // Shared with the object's thread, where the notifier takes arriving
    // bytes into the buffer while another thread may read or close.
    mutable std::mutex mutex;
    int fd = -1;
    bool buffered = false;              // opened without QIODevice::Unbuffered
    mutable QByteArray buffer;          // received, not read yet, from bufferStart
    mutable qsizetype bufferStart = 0;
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
    int wakeFd = -1;                    // eventfd for waiters in other threads
    int waiters = 0;                    // such waiters now
    qint64 unannouncedWritten = 0;      // written, bytesWritten() not emitted yet
    bool announcementQueued = false;
};

#endif // CORE_SERIAL_P_H
