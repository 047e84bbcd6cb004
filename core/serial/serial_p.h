#ifndef CORE_SERIAL_P_H
#define CORE_SERIAL_P_H

// Internal to Core: the state behind a Serial. Includes no termios header.

#include "serial.h"

#include <QtCore/QByteArray>
#include <QtCore/QEvent>
#include <QtCore/QSocketNotifier>

#include <mutex>

// Watches a duplicate of the port's descriptor in the Serial's own thread and
// closes it when destroyed: a close() from another thread, which can only
// deleteLater() it, never leaves it watching a closed or reused descriptor.
class SerialReadNotifier : public QSocketNotifier
{
public:
    SerialReadNotifier(int fd, QObject *parent);
    ~SerialReadNotifier() override;
};

// Work that open() and write() leave for the object's thread: posted
// events, which Qt deletes in the receiving thread.
class SerialEvent : public QEvent
{
public:
    SerialEvent(Type type, quint64 forGeneration) : QEvent(type), generation(forGeneration) {}
    static Type createNotifierType();
    static Type announceWrittenType();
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
    };

    QString devicePath() const;
    QString label() const;   // the port as error texts name it

    // Sets error() and errorString(); errorOccurred() when either changed to
    // a failure. Returns false, for the callers' convenience.
    bool setError(Serial::SerialError kind, const QString &text);
    bool failSystem(int error);
    bool failNotOpen();
    qint64 failTransfer(Serial::SerialError kind, const QString &text, qint64 transferred);

    // With the mutex held: the read buffer, and the driver without waiting.
    qint64 bufferedLocked() const { return buffer.size() - bufferStart; }
    qint64 takeBufferedLocked(char *data, qint64 maxSize);
    Pass readDriverLocked(char *data, qint64 maxSize);
    Pass fillBufferLocked();
    // From the buffer, then straight from the driver into data.
    qint64 takeAvailableLocked(char *data, qint64 maxSize, Pass *pass);

    qint64 read(char *data, qint64 maxSize);
    qint64 write(const char *data, qint64 maxSize);
    void reportHangUp();
    void emitReadyRead();
    void announceWritten();
    bool waitForReadyRead(int msecs);
    bool waitForOutputQueue(int msecs, bool fromFlush);
    bool setModemLine(int bit, bool on);

    void startNotifier();
    void createNotifier(quint64 forGeneration);   // in the object's thread
    void notifierActivated(SerialReadNotifier *notifier);   // in the object's thread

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

    // Shared with the object's thread, where the notifier takes arriving
    // bytes into the buffer while another thread may read or close.
    mutable std::mutex mutex;
    int fd = -1;
    mutable QByteArray buffer;          // received, not read yet, from bufferStart
    mutable qsizetype bufferStart = 0;
    mutable bool hungUp = false;        // nothing more is read from the port
    quint64 generation = 0;             // counts open() and close()
    SerialReadNotifier *notifier = nullptr;   // a child of the object, in its thread
    qint64 unannouncedWritten = 0;      // written, bytesWritten() not emitted yet
    bool announcementQueued = false;
};

#endif // CORE_SERIAL_P_H
