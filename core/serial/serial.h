/// \file serial.h
/// Serial, a QIODevice on a serial port, with the listing of the ports.

#ifndef CORE_SERIAL_H
#define CORE_SERIAL_H

#include "core_export.h"

#include <QtCore/QIODevice>
#include <QtCore/QList>
#include <QtCore/QStringList>

#include <memory>

class SerialPrivate;

/// A QIODevice on a serial port.
///
/// Port names are device names without "/dev/" (ttyS0, ttyUSB0, ttyACM0), as
/// EnumDevices() lists them; a name that begins with '/' is a path and is
/// opened as it is. A port is opened exclusively: a second Serial, or another
/// program, cannot open it until it is closed. Every error text names the port.
/// A Windows build has no serial backend yet: there open() fails with
/// UnsupportedOperationError, naming the port, and EnumDevices() lists none.
///
/// Synchronous reads wait within the time-outs of setTimeouts(): read(data, n)
/// returns when n bytes have arrived, when the gap after a received byte
/// exceeds the read interval (0: no such limit), or when 1 ms per requested
/// byte plus the read constant has passed, with what arrived so far (0 when
/// nothing did); a write gives up after 1 ms per byte plus the write constant
/// and returns how much was written. Until setTimeouts() is called all three
/// values are 0. A failed system call, or a device that went away (a USB
/// adapter unplugged), makes the call return -1 with errorString() set.
///
/// A read never waits, but takes what has arrived and returns at once, when
/// - readyRead() has reached a receiver since the last write(): wherever
///   the slot runs (directly, queued, in another thread), as QSerialPort's
///   reads, until a write() starts an exchange whose answer may be waited for;
/// - bytes that readyRead() announced are still unread (after
///   waitForReadyRead(), say);
/// - it runs inside a readyRead() slot connected directly;
/// - it asks for 16 KiB or more, as QIODevice::readAll() does for each of
///   its chunks: readAll() returns what has arrived at once;
/// - the port was opened without QIODevice::Unbuffered, where QIODevice
///   reads 16 KiB chunks into its own buffer (as QSerialPort, such a port
///   never waits in a read; waitForReadyRead() waits).
///
/// With an event loop in the object's thread, bytes that arrive are taken
/// into the device's read buffer at once (up to readBufferSize()) and every
/// arrival emits readyRead(), whether or not the bytes of the one before were
/// read; an unread byte does not signal again. bytesAvailable(),
/// canReadLine(), readLine() and readAll() work on what has arrived and never
/// wait. Without an event loop, waitForReadyRead() waits for the next bytes;
/// from another thread than the object's it sleeps until they come.
/// write() hands the bytes to the driver within the write time-out (or, in
/// the AsynchronousWrite mode of setWriteMode(), keeps them and returns at
/// once); bytesWritten() follows from the event loop, or from
/// waitForBytesWritten(). A hang-up or a removed device emits errorOccurred()
/// with DeviceRemovedError at once (with an event loop, else at the next
/// call); from then on nothing more is read from the port: what was received
/// before can still be read, later reads and writes return -1, and close()
/// releases the port. open() and the calls above work from any thread that
/// uses the object (one thread at a time); readyRead() comes from the object's
/// thread.
///
/// open() puts the line into raw binary mode at once (no echo, no line
/// editing, no CR/LF translation, no flow control) and refuses a file that is
/// no terminal; settings given before open() are applied there. setSettings()
/// and setFlowControl() read every setting back and refuse, with the line
/// left as it was, what the driver did not take. close() puts back the line
/// settings found at open() (as QSerialPort does) and the port's exclusive
/// mode as it was, and closes every descriptor before it returns (from
/// another thread than the object's, one placeholder descriptor stays until
/// the object's thread next runs its event loop; the port itself is closed).
class CORE_EXPORT Serial : public QIODevice
{
    Q_OBJECT
public:
    /// The parity bit of each character.
    enum Parity : int {
        NoParity = 0,     ///< no parity bit
        OddParity = 1,    ///< odd parity
        EvenParity = 2,   ///< even parity
        MarkParity = 3,   ///< parity bit always 1
        SpaceParity = 4   ///< parity bit always 0
    };

    /// The stop bits of each character.
    enum StopBits : int {
        OneStopBit = 0,           ///< one stop bit
        OneAndHalfStopBits = 1,   ///< only with 5 data bits
        TwoStopBits = 2           ///< two stop bits
    };

    /// Flow control of the line (setFlowControl()).
    enum FlowControl : int {
        NoFlowControl = 0,         ///< none
        HardwareFlowControl = 1,   ///< RTS/CTS
        SoftwareFlowControl = 2    ///< XON/XOFF
    };

    /// Modem-control lines: DTR and RTS are set by this side, CTS, DSR, DCD
    /// and RI read from the other.
    enum PinoutSignal : int {
        NoSignal = 0x00,                  ///< no line
        DataTerminalReadySignal = 0x01,   ///< DTR (set by this side)
        RequestToSendSignal = 0x02,       ///< RTS (set by this side)
        ClearToSendSignal = 0x04,         ///< CTS (from the other side)
        DataSetReadySignal = 0x08,        ///< DSR (from the other side)
        DataCarrierDetectSignal = 0x10,   ///< DCD (from the other side)
        RingIndicatorSignal = 0x20        ///< RI (from the other side)
    };
    /// A set of modem-control lines.
    Q_DECLARE_FLAGS(PinoutSignals, PinoutSignal)

    /// How write() hands the bytes to the port (setWriteMode()).
    enum WriteMode : int {
        /// write() returns once the driver has taken the bytes, or when the
        /// write time-out has passed, with the count taken (the default).
        SynchronousWrite = 0,
        /// write() keeps the bytes and returns at once; the event loop of
        /// the object's thread hands them to the driver as the line takes
        /// them, as QSerialPort does.
        AsynchronousWrite = 1
    };

    /// Which queue clear() discards.
    enum Direction : int {
        Input = 0x1,                     ///< what was received and not read
        Output = 0x2,                    ///< what was written and not sent
        AllDirections = Input | Output   ///< both
    };
    /// A set of queues.
    Q_DECLARE_FLAGS(Directions, Direction)

    /// The kind of the last failure, beside errorString(); kept until
    /// clearError() or the next open(). errorOccurred() announces each new one.
    enum SerialError : int {
        NoError = 0,                     ///< no failure
        DeviceNotFoundError = 1,         ///< no such port, or not a serial port
        PermissionError = 2,             ///< this user may not open it
        InUseError = 3,                  ///< another program has it open
        DeviceRemovedError = 4,          ///< unplugged or gone while open
        TimeoutError = 5,                ///< a read or write ran out of time
        UnsupportedOperationError = 6,   ///< a setting or line the port does not have
        UnknownError = 7,                ///< any other failure
        OpenError = 8,                   ///< open() on an object that is open
        NotOpenError = 9                 ///< the call needs an open port
    };
    Q_ENUM(SerialError)

    /// One serial port with what the system tells about it. USB adapters and
    /// USB instruments have a vendor and product id, usually a manufacturer,
    /// description and serial number, and a stable path under
    /// /dev/serial/by-id that survives a replug renumbering the ports; a
    /// built-in port has its name only.
    struct PortInfo
    {
        QString portName;         ///< ttyUSB0: what setFileName() takes
        QString systemLocation;   ///< /dev/ttyUSB0
        QString description;      ///< the USB product text
        QString manufacturer;     ///< the USB manufacturer text
        QString serialNumber;     ///< the USB serial number
        quint16 vendorId = 0;     ///< the USB vendor id
        quint16 productId = 0;    ///< the USB product id
        bool hasVendorId = false;    ///< whether vendorId was read
        bool hasProductId = false;   ///< whether productId was read
        QString stablePath;       ///< /dev/serial/by-id/..., when there is one
    };

    /// A closed port without a name.
    explicit Serial(QObject *parent = nullptr);
    /// Closes the port.
    ~Serial() override;

    /// The machine's serial ports (with a UART behind them), in a stable order.
    static QStringList EnumDevices();
    /// The same ports, in the same order, with their details.
    static QList<PortInfo> availablePorts();

    /// Takes effect at the next open(); stored exactly as given.
    void setFileName(const QString &name);
    /// The name as given to setFileName().
    QString fileName() const;
    /// The file descriptor as a pointer; all bits set when no port is open.
    void *handle() const;

    /// Opens for reading and writing without QIODevice's buffer.
    bool open();
    /// Opens the port of fileName() exclusively with the given mode, in raw
    /// mode with the settings given to setSettings() while it was closed;
    /// false with errorString() and error() set when any of that fails
    /// (OpenError when this object is open already; the open port stays as
    /// it was), the port closed again. When the
    /// object's thread has no event dispatcher (no QCoreApplication yet),
    /// says so once with a warning: readyRead() cannot come then, while the
    /// synchronous calls work.
    bool open(OpenMode mode) override;
    /// Puts back the line settings found at open() and closes the port.
    void close() override;

    /// Speed, 5 to 8 data bits, parity and stop bits, in raw binary mode with
    /// the flow control of setFlowControl() (none unless set); the modem lines
    /// are left alone. Any baud rate the driver accepts: standard rates through
    /// their Bxxx code, others through the kernel's termios2 (BOTHER); the
    /// input speed always equals the output speed. Every value is read back
    /// after it is applied (the speed within 3 %). False, with errorString()
    /// and error() set and the line left as it was before the call, when the
    /// port is closed (NotOpenError), a value is not supported (one and a half
    /// stop bits with more than 5 data bits) or the driver refuses or changes
    /// a setting (UnsupportedOperationError, naming the setting; a
    /// pseudo-terminal, for one, takes 8 data bits without parity only).
    /// On a closed port the values are checked, kept and applied by the next
    /// open(), which fails when the driver refuses them; true then.
    bool setSettings(int baudRate, int dataBits, Parity parity, StopBits stopBits);
    /// The speed of the line: the one set by setSettings() (while closed: the
    /// one the next open() applies), else the one found at open(); 0 before
    /// the first open() or setSettings().
    qint32 baudRate() const;
    /// The data bits (see baudRate()); 0 before the first open().
    int dataBits() const;
    /// The parity (see baudRate()).
    Parity parity() const;
    /// The stop bits (see baudRate()).
    StopBits stopBits() const;
    /// The time-outs above, in milliseconds, for the open port and every
    /// later open() (set while closed, they take effect at open(), as
    /// setSettings() does). False when a value is negative
    /// (UnsupportedOperationError), the time-outs unchanged.
    bool setTimeouts(int readInterval, int readTotalConstant, int writeTotalConstant);
    /// Discards what the driver received and nobody has read yet, and the
    /// device's read buffer.
    void clearInputBuffer();
    /// Discards the input (with the device's read buffer), the output queue
    /// not sent yet, or both. False when no port is open (NotOpenError).
    bool clear(Directions directions = AllDirections);
    /// Waits until the driver has sent everything written, at most 1 ms per
    /// byte in its queue plus the write time-out constant; false with
    /// TimeoutError when that is not enough, NotOpenError when closed. In
    /// AsynchronousWrite mode: hands the driver what it takes now, without
    /// waiting; true when any byte went.
    bool flush();

    /// Sets the flow control now (when open, read back like setSettings())
    /// and for every later open() and setSettings().
    bool setFlowControl(FlowControl flow);
    /// The flow control set with setFlowControl().
    FlowControl flowControl() const;

    /// The modem-control lines. False (UnsupportedOperationError) on a port
    /// without them, such as a pseudo-terminal.
    bool setDataTerminalReady(bool on);
    /// Sets or clears RTS (see setDataTerminalReady()).
    bool setRequestToSend(bool on);
    /// The lines' state; NoSignal with error() set when it cannot be read.
    PinoutSignals pinoutSignals();
    /// Holds the line in the break state for the given time (blocking). False
    /// for a negative time and on a pseudo-terminal, which has no break
    /// (UnsupportedOperationError).
    bool sendBreak(int milliseconds = 250);
    /// Starts (true) or ends (false) the break state of the line; false as
    /// for sendBreak().
    bool setBreakEnabled(bool on);

    /// Chooses how write() works. In AsynchronousWrite mode write() returns
    /// the whole count at once and keeps the bytes; they go out from the
    /// event loop of the object's thread (without one: from
    /// waitForBytesWritten() and flush()), each hand-over announced by
    /// bytesWritten(). bytesToWrite() counts the kept bytes too,
    /// waitForBytesWritten() sends until some bytes went and flush() sends
    /// what the driver takes without waiting, as in QSerialPort. close()
    /// discards bytes still kept; a hang-up or failure discards them and is
    /// reported by errorOccurred(). Going back to SynchronousWrite first sends
    /// what is kept (each wait at most the write constant plus 1 s).
    void setWriteMode(WriteMode mode);
    /// The mode set with setWriteMode(); SynchronousWrite by default.
    WriteMode writeMode() const;

    /// The kind of the last failure.
    SerialError error() const;
    /// Sets error() back to NoError and errorString() to "No error".
    void clearError();

    /// Bytes received and not read yet (the driver's and the device's).
    qint64 bytesAvailable() const override;
    /// Bytes written and not sent yet: the driver's output queue, and in
    /// AsynchronousWrite mode the bytes not handed to the driver yet.
    qint64 bytesToWrite() const override;
    /// Whether a whole line (up to a newline) has arrived; takes what the
    /// driver holds into the read buffer to see, without waiting.
    bool canReadLine() const override;
    /// Limits the read buffer to size bytes (0, the default: no limit), as
    /// QSerialPort does. When the buffer is full no more bytes are taken from
    /// the driver until a read makes room: the driver's queue, and the
    /// line's flow control when set, hold the sender back; nothing is lost.
    /// Takes effect at once and for later opens; a negative size means 0.
    void setReadBufferSize(qint64 size);
    /// The limit set with setReadBufferSize(); 0 when there is none.
    qint64 readBufferSize() const;
    /// Waits up to msecs (-1: no limit) for bytes that are not yet in the
    /// read buffer, takes them in and emits readyRead(). Works without an
    /// event loop; from another thread than the object's it sleeps until the
    /// object's thread takes bytes in. Bytes that QIODevice's own buffer took
    /// in a read and no readyRead() announced count as arrived. False on a
    /// time-out (error() is TimeoutError, errorOccurred() is not emitted) or
    /// a hang-up.
    bool waitForReadyRead(int msecs) override;
    /// Emits bytesWritten() for what write() handed to the driver and was
    /// not announced yet, or waits up to msecs for the driver's output queue
    /// to empty. False when nothing was written (or on a time-out). In
    /// AsynchronousWrite mode: waits up to msecs until the driver takes some
    /// of the kept bytes, hands them over and emits bytesWritten(); false
    /// when nothing is kept or on a time-out.
    bool waitForBytesWritten(int msecs) override;
    /// A serial port is a stream.
    bool isSequential() const override { return true; }
    /// Reads within the time-outs (see the class description).
    qint64 readData(char *data, qint64 maxSize) override;
    /// Writes within the time-outs (see the class description).
    qint64 writeData(const char *data, qint64 maxSize) override;

    /// Sources and translations are UTF-8, so trUtf8 is tr.
    static QString trUtf8(const char *sourceText, const char *disambiguation = nullptr, int n = -1)
    {
        return tr(sourceText, disambiguation, n);
    }

Q_SIGNALS:
    /// A new failure: emitted once when error() or errorString() changes to
    /// a failure, at once for a hang-up or a removed device. A read or a
    /// waitForReadyRead() that times out sets error() to TimeoutError
    /// without this signal: its return value tells the caller, and nothing
    /// failed; a write or flush() that runs out of time does emit it.
    void errorOccurred(Serial::SerialError error);

protected:
    /// Reads up to a newline from what has arrived, without waiting.
    qint64 readLineData(char *data, qint64 maxSize) override;
    /// Does in the object's thread what open() and write() leave for it when
    /// called from another thread: watching the port, emitting bytesWritten().
    void customEvent(QEvent *event) override;

private:
    friend class SerialPrivate;
    const std::unique_ptr<SerialPrivate> d;

    Q_DISABLE_COPY_MOVE(Serial)
};

Q_DECLARE_OPERATORS_FOR_FLAGS(Serial::PinoutSignals)
Q_DECLARE_OPERATORS_FOR_FLAGS(Serial::Directions)

#endif // CORE_SERIAL_H
