// The serial port on Windows, for now without a backend: open() fails with
// UnsupportedOperationError and a text naming the port, so a caller learns
// at once why its instrument cannot be reached; everything else behaves as
// on a port that is not open. The settings given before open() are still
// checked and kept, as on every platform.
#include "serial_p.h"

#include <qt_windows.h>

Serial::SerialError serialErrorKind(int systemError)
{
    switch (systemError) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_BAD_UNIT:
        return Serial::DeviceNotFoundError;
    case ERROR_ACCESS_DENIED: return Serial::PermissionError;
    case ERROR_SHARING_VIOLATION: case ERROR_BUSY: return Serial::InUseError;
    case ERROR_DEVICE_REMOVED: case ERROR_DEV_NOT_EXIST: case ERROR_OPERATION_ABORTED:
        return Serial::DeviceRemovedError;
    case ERROR_INVALID_PARAMETER: case ERROR_NOT_SUPPORTED: return Serial::UnsupportedOperationError;
    default: return Serial::UnknownError;
    }
}

QString SerialPrivate::devicePath() const
{
    // COM1 is the device \\.\COM1; a name with the device prefix, or one
    // that begins with two slashes, is a path already.
    const QString prefix = QStringLiteral("\\\\.\\");
    if (fileName.startsWith(prefix) || fileName.startsWith(QLatin1String("//")))
        return fileName;
    return prefix + fileName;
}

int SerialPrivate::openPort(QIODevice::OpenMode)
{
    setError(Serial::UnsupportedOperationError,
             Serial::tr("Cannot open %1: serial ports are not supported in this build yet").arg(label()));
    return -1;
}

void SerialPrivate::restorePort(int)
{
}

void SerialPrivate::closePortLocked(int)
{
    // No port is ever open, so no notifier was ever made.
}

bool SerialPrivate::settingsSupported(int baudRate, int dataBits, Serial::Parity parity,
                                      Serial::StopBits stopBits) const
{
    // What a DCB can hold: one and a half stop bits go with 5 data bits only.
    const bool stopBitsFit = stopBits == Serial::OneStopBit || (stopBits == Serial::TwoStopBits && dataBits != 5)
        || (stopBits == Serial::OneAndHalfStopBits && dataBits == 5);
    return baudRate > 0 && dataBits >= 5 && dataBits <= 8 && parity >= Serial::NoParity
        && parity <= Serial::SpaceParity && stopBitsFit;
}

bool SerialPrivate::applySettings(int, int, int, Serial::Parity, Serial::StopBits)
{
    return failNotOpen();
}

bool SerialPrivate::applyFlowControl(int, Serial::FlowControl)
{
    return failNotOpen();
}

bool SerialPrivate::setModemLine(Serial::PinoutSignal, bool)
{
    return failNotOpen();
}

Serial::PinoutSignals SerialPrivate::readPinoutSignals()
{
    failNotOpen();
    return Serial::NoSignal;
}

bool SerialPrivate::setBreakEnabled(bool)
{
    return failNotOpen();
}

bool SerialPrivate::clearDriverQueues(int, Serial::Directions)
{
    return failNotOpen();
}

qint64 SerialPrivate::driverBytesAvailable(int) const
{
    return 0;
}

qint64 SerialPrivate::driverBytesToWrite(int) const
{
    return -1;
}

bool SerialPrivate::waitForOutputQueue(int, bool)
{
    return failNotOpen();
}

SerialPrivate::Pass SerialPrivate::readDriverLocked(char *, qint64)
{
    return Pass();
}

SerialPrivate::PortWait SerialPrivate::waitForPort(int, bool, bool, int)
{
    return PortWait();
}

void SerialPrivate::wakeWaitersLocked() const
{
}

SerialPrivate::Transfer SerialPrivate::writePort(int, const char *, qint64, const QDeadlineTimer &)
{
    Transfer t;
    t.error = ERROR_INVALID_HANDLE;
    return t;
}

qint64 SerialPrivate::writeSomeLocked(const char *, qint64, int *error)
{
    *error = ERROR_INVALID_HANDLE;
    return -1;
}

int SerialPrivate::waitWritable(int, int)
{
    return ERROR_INVALID_HANDLE;
}

SerialNotifier *SerialPrivate::newNotifierLocked(QSocketNotifier::Type)
{
    Q_UNREACHABLE();   // notifiers are made for an open port only
    return nullptr;
}

SerialNotifier::SerialNotifier(int fd, Type type, QObject *parent)
    : QSocketNotifier(qintptr(fd), type, parent)
{
}

SerialNotifier::~SerialNotifier() = default;
