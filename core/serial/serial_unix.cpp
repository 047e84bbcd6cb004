// The serial port on Unix: a terminal device opened exclusively, its line
// settings as terminal attributes with their read-back, the modem lines,
// the break and the driver's queues.
#include "serial_p.h"
#include "serialline_p.h"
#include "serialtermios_p.h"

#include <QtCore/QFile>
#include <QtCore/QThread>

#include <algorithm>
#include <cerrno>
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
    // When fstat() fails the port counts as a real serial line, so setBreakEnabled() still tries
    // the break ioctl on it.
    if (::fstat(fd, &st) != 0)
        return false;
    const unsigned int kind = major(st.st_rdev);
    return (kind >= 136 && kind <= 143) || kind == 3;
}

} // namespace

// Maps an errno value onto the class's error kinds for failSystem(); EBUSY becomes InUseError,
// which failSystem() reports with its own "in use" text, and any value not listed becomes
// UnknownError.
Serial::SerialError serialErrorKind(int systemError)
{
    switch (systemError) {
    case ENOENT: case ENODEV: case ENXIO: case ENOTTY: return Serial::DeviceNotFoundError;
    case EACCES: case EPERM: case EROFS: return Serial::PermissionError;
    case EBUSY: return Serial::InUseError;
    case EIO: return Serial::DeviceRemovedError;
    case EINVAL: return Serial::UnsupportedOperationError;
    default: return Serial::UnknownError;
    }
}

QString SerialPrivate::devicePath() const
{
    // A name without a leading slash is taken as relative to /dev: "ttyUSB0" becomes
    // "/dev/ttyUSB0", while "/dev/ttyS1" is used unchanged.
    return fileName.startsWith(QLatin1Char('/')) ? fileName : QLatin1String("/dev/") + fileName;
}

int SerialPrivate::openPort(QIODevice::OpenMode mode)
{
    const QString path = devicePath();
    // Only both flags together give O_RDWR; WriteOnly alone gives O_WRONLY, and any other mode,
    // even one with neither flag, opens read-only.
    int access = O_RDONLY;
    if ((mode & QIODevice::ReadWrite) == QIODevice::ReadWrite)
        access = O_RDWR;
    else if (mode & QIODevice::WriteOnly)
        access = O_WRONLY;

    // O_NOCTTY keeps the port from becoming the process's controlling terminal, O_NONBLOCK keeps
    // open() and later reads from blocking, and O_CLOEXEC keeps the descriptor out of child
    // processes.
    const int port = ::open(QFile::encodeName(path).constData(), access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port < 0) {
        failSystem(errno);
        return -1;
    }
    // A plain file opens without error but has no terminal attributes, so it is turned away here,
    // before any lock or setting is made.
    if (!::isatty(port)) {
        ::close(port);
        setError(Serial::DeviceNotFoundError, Serial::tr("%1 is not a serial port (not a terminal device)").arg(path));
        return -1;
    }
    // Exclusive like an unshared Windows handle: the lock keeps out other
    // users of this class, root included; TIOCEXCL keeps out other programs
    // that open the port (except root's).
    if (::flock(port, LOCK_EX | LOCK_NB) != 0) {
        // flock() with LOCK_NB reports a lock held elsewhere as EWOULDBLOCK; turned into EBUSY,
        // failSystem() reports InUseError.
        const int error = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(port);
        failSystem(error);
        return -1;
    }
    // Exclusive mode that another program (as root) set stays when we close.
    int wasExclusive = 0;
    // If the query fails, the port is taken as not exclusive before this open.
    if (::ioctl(port, TIOCGEXCL, &wasExclusive) != 0)
        wasExclusive = 0;
    // clearExclusive is set only when this open made the port exclusive, so giveUp and
    // restorePort() never clear a mode someone else set.
    clearExclusive = !wasExclusive && ::ioctl(port, TIOCEXCL) == 0;

    // Undoes what open() did so far when a later step fails.
    const auto giveUp = [&](int error, bool lineSaved) {
        if (lineSaved)
            ka::restoreLine(port, savedLine);
        if (clearExclusive)
            ::ioctl(port, TIOCNXCL);
        ::flock(port, LOCK_UN);
        ::close(port);
        if (error)
            failSystem(error);
        return -1;
    };

    // Raw from the start: a line left in canonical mode with echo would send
    // the instrument's own bytes back to it until setSettings().
    savedLine = ka::saveLine(port);
    // An empty saved line means saving failed; errno may be zero then, so EIO is reported instead.
    if (savedLine.isEmpty())
        return giveUp(errno ? errno : EIO, false);
    termios t;
    if (::tcgetattr(port, &t) != 0)
        return giveUp(errno, false);
    ka::makeRaw(t);
    ka::applyFlowControl(t, flow);
    // The second tcgetattr() reads back what the driver took, and the members below are set from
    // that read-back, not from what was asked.
    if (::tcsetattr(port, TCSANOW, &t) != 0 || ::tcgetattr(port, &t) != 0)
        return giveUp(errno, true);
    dataBits = ka::dataBitsOf(t);
    parity = ka::parityOf(t);
    stopBits = ka::stopBitsOf(t);
    // Only the output speed is kept as the baud rate.
    baudRate = qint32(ka::lineSpeed(port).output);
    // Looked up once per open; setBreakEnabled() refuses a break on a pseudo-terminal from this
    // flag alone.
    isPty = isPseudoTerminal(port);

    // Settings given before open() are applied now; if the driver refuses them, open() fails with
    // the line restored, and applySettings() has already set the error, hence 0.
    if (pending.set && !applySettings(port, pending.baudRate, pending.dataBits, pending.parity, pending.stopBits))
        return giveUp(0, true);
    return port;
}

void SerialPrivate::restorePort(int port)
{
    // Needs the descriptor still open: the line, the exclusive mode and the lock are all undone
    // through it.
    ka::restoreLine(port, savedLine);
    // Without TIOCNXCL the port stays exclusive after the close and the
    // next open fails with EBUSY.
    if (clearExclusive)
        ::ioctl(port, TIOCNXCL);
    ::flock(port, LOCK_UN);
}

bool SerialPrivate::settingsSupported(int baudRate, int dataBits, Serial::Parity parity,
                                      Serial::StopBits stopBits) const
{
    // A zeroed termios only tells whether the combination can be expressed at all, not whether
    // this port's driver will accept it.
    termios probe{};
    return baudRate > 0 && ka::applySerialSettings(probe, baudRate, dataBits, parity, stopBits);
}

bool SerialPrivate::applySettings(int port, int baudRate, int dataBits, Serial::Parity parity, Serial::StopBits stopBits)
{
    termios t;
    if (::tcgetattr(port, &t) != 0)
        return failSystem(errno);
    if (baudRate <= 0 || !ka::applySerialSettings(t, baudRate, dataBits, parity, stopBits))
        return failUnsupportedSettings(baudRate, dataBits, parity, stopBits);
    ka::applyFlowControl(t, flow);

    // Everything is read back; what the driver did not take puts the line
    // back as it was before this call.
    const QByteArray before = ka::saveLine(port);
    const auto refuse = [&](const QString &text) {
        ka::restoreLine(port, before);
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
    // On failure the line is restored first, so the read-back below compares the request with the
    // state from before this call.
    if (::tcsetattr(port, TCSANOW, &t) != 0) {
        const int error = errno;
        ka::restoreLine(port, before);
        // Some drivers (a pseudo-terminal among them) refuse a character
        // format they cannot make with EINVAL: name what would change.
        const int changed = error == EINVAL && ::tcgetattr(port, &current) == 0 ? ka::settingsNotTaken(t, current) : 0;
        if (changed) {
            return refuse(Serial::tr("%1: the driver did not take %2; the line is left as it was")
                              .arg(label(), notTakenNames(changed)));
        }
        if (error == EINVAL)
            return refuse(Serial::tr("%1: unsupported baud rate %2").arg(label()).arg(baudRate));
        return failSystem(error);
    }
    QString speedError;
    // The speed is set on its own after the other attributes, so a rate outside the standard set
    // gets its own error text from setLineSpeed().
    if (!ka::setLineSpeed(port, baudRate, ka::isStandardRate(baudRate), &speedError))
        return refuse(Serial::tr("%1: unsupported baud rate %2: %3").arg(label()).arg(baudRate).arg(speedError));
    termios actual;
    if (::tcgetattr(port, &actual) != 0) {
        const int error = errno;
        ka::restoreLine(port, before);
        return failSystem(error);
    }
    // A bit mask of the settings the driver changed; for example, asking for 7 data bits and
    // reading back 8 sets DataBitsSetting, and the message names "7 data bits".
    const int notTaken = ka::settingsNotTaken(t, actual);
    if (notTaken) {
        return refuse(Serial::tr("%1: the driver did not take %2; the line is left as it was")
                          .arg(label(), notTakenNames(notTaken)));
    }
    // The members change only after the read-back matched, so after any failure they still
    // describe the line as it is.
    this->baudRate = baudRate;
    this->dataBits = dataBits;
    this->parity = parity;
    this->stopBits = stopBits;
    return true;
}

bool SerialPrivate::applyFlowControl(int port, Serial::FlowControl flow)
{
    termios t;
    if (::tcgetattr(port, &t) != 0)
        return failSystem(errno);
    ka::applyFlowControl(t, flow);
    const QByteArray before = ka::saveLine(port);
    termios actual;
    if (::tcsetattr(port, TCSANOW, &t) != 0 || ::tcgetattr(port, &actual) != 0) {
        const int error = errno;
        ka::restoreLine(port, before);
        return failSystem(error);
    }
    // Only the flow-control bits decide here; other differences in the read-back are ignored.
    if (ka::settingsNotTaken(t, actual) & ka::FlowControlSetting) {
        ka::restoreLine(port, before);
        return setError(Serial::UnsupportedOperationError,
                        Serial::tr("%1: the driver did not take %2; the line is left as it was")
                            .arg(label(), flowControlName(flow)));
    }
    return true;
}

bool SerialPrivate::setModemLine(Serial::PinoutSignal line, bool on)
{
    // handle() carries the descriptor as a pointer-sized value; a negative one means the port is
    // not open.
    const int port = int(reinterpret_cast<intptr_t>(q->handle()));
    if (port < 0)
        return failNotOpen();
    int bit = ka::modemBits(line);
    if (::ioctl(port, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) {
        const int error = errno;
        // ENOTTY or EINVAL means the driver has no modem-line requests, which is reported as
        // UnsupportedOperationError; any other errno is mapped by serialErrorKind().
        return setError(error == ENOTTY || error == EINVAL ? Serial::UnsupportedOperationError : serialErrorKind(error),
                        Serial::tr("%1 has no modem control lines (%2)").arg(label(), qt_error_string(error)));
    }
    return true;
}

Serial::PinoutSignals SerialPrivate::readPinoutSignals()
{
    const int port = int(reinterpret_cast<intptr_t>(q->handle()));
    if (port < 0) {
        failNotOpen();
        return Serial::NoSignal;
    }
    int bits = 0;
    if (::ioctl(port, TIOCMGET, &bits) != 0) {
        const int error = errno;
        setError(error == ENOTTY || error == EINVAL ? Serial::UnsupportedOperationError : serialErrorKind(error),
                 Serial::tr("%1 has no modem control lines (%2)").arg(label(), qt_error_string(error)));
        return Serial::NoSignal;
    }
    // Every failure also returns NoSignal, so only the error kind tells "no lines set" apart from
    // a failed read.
    return ka::pinoutSignals(bits);
}

bool SerialPrivate::setBreakEnabled(bool on)
{
    const int port = int(reinterpret_cast<intptr_t>(q->handle()));
    if (port < 0)
        return failNotOpen();
    // A pseudo-terminal takes the request and does nothing.
    if (isPty)
        return setError(Serial::UnsupportedOperationError, Serial::tr("%1 is a pseudo-terminal, which has no break").arg(label()));
    if (::ioctl(port, on ? TIOCSBRK : TIOCCBRK) != 0) {
        const int error = errno;
        return setError(error == ENOTTY || error == EINVAL ? Serial::UnsupportedOperationError : serialErrorKind(error),
                        Serial::tr("%1 cannot send a break: %2").arg(label(), qt_error_string(error)));
    }
    return true;
}

bool SerialPrivate::clearDriverQueues(int port, Serial::Directions directions)
{
    // AllDirections gives TCIOFLUSH, any other set containing Input gives TCIFLUSH, and everything
    // else, Output alone included, gives TCOFLUSH.
    const int queue = directions == Serial::AllDirections ? TCIOFLUSH
        : (directions & Serial::Input)                    ? TCIFLUSH
                                                          : TCOFLUSH;
    if (::tcflush(port, queue) != 0)
        return failSystem(errno);
    return true;
}

qint64 SerialPrivate::driverBytesAvailable(int port) const
{
    int waiting = 0;
    // A failed FIONREAD counts as nothing waiting, while driverBytesToWrite() reports its failure
    // as -1.
    return ::ioctl(port, FIONREAD, &waiting) == 0 ? waiting : 0;
}

qint64 SerialPrivate::driverBytesToWrite(int port) const
{
    int queued = 0;
    return ::ioctl(port, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

bool SerialPrivate::waitForOutputQueue(int msecs, bool fromFlush)
{
    int port = -1;
    {
        // Only the descriptor is read under the mutex; the wait below runs without the lock, so a
        // close meanwhile shows up as a failing ioctl.
        const std::lock_guard lock(mutex);
        port = fd;
    }
    if (port < 0)
        return failNotOpen();
    int queued = 0;
    if (::ioctl(port, TIOCOUTQ, &queued) != 0)
        return failSystem(errno);
    // From a flush the wait goes on with an empty queue, so tcdrain() still runs for the character
    // in the transmitter.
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
        // The sleep is at least 1 ms and never longer than what is left of the deadline.
        QThread::msleep(ulong(std::clamp<qint64>(needed, 1, std::max<qint64>(1, deadline.remainingTime()))));
        if (::ioctl(port, TIOCOUTQ, &queued) != 0)
            return failSystem(errno);
    }
    // The last character may still be in the transmitter.
    if (::tcdrain(port) != 0 && errno != EINTR)
        return failSystem(errno);
    return true;
}
