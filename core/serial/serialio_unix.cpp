// The reading and writing of a serial port on Unix: non-blocking read() and
// write() on the terminal's descriptor, poll() for the waits, an eventfd
// that wakes a waiter in another thread than the object's, and the socket
// notifiers on the descriptor with their release at close().
#include "serial_p.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QThread>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace {

// Without a wake descriptor (none could be made), a waiter in another thread
// than the object's looks at the read buffer again after this long.
constexpr int fallbackPollSlice = 5;

// The descriptor a waiter in another thread than the object's polls beside
// the port; made at its first wait, closed by close(). -1 when it cannot
// be made. With the mutex held.
int wakeDescriptorLocked(SerialPrivate *d)
{
    if (d->wakeFd < 0)
        d->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return d->wakeFd;
}

} // namespace

SerialNotifier::SerialNotifier(int fd, Type type, QObject *parent)
    : QSocketNotifier(qintptr(fd), type, parent)
{
}

SerialNotifier::~SerialNotifier()
{
    setEnabled(false);   // off the event dispatcher before its descriptor goes
    if (ownedFd >= 0)
        ::close(ownedFd);
}

SerialNotifier *SerialPrivate::newNotifierLocked(QSocketNotifier::Type type)
{
    return new SerialNotifier(fd, type, q);
}

void SerialPrivate::wakeWaitersLocked() const
{
    if (waiters > 0 && wakeFd >= 0) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
    }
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

SerialPrivate::PortWait SerialPrivate::waitForPort(int port, bool watchPort, bool shared, int timeout)
{
    // A waiter in another thread than the object's shares the port with the
    // notifier, which may take the bytes in first: the notifier wakes it
    // through the wake descriptor.
    int wake = -1;
    if (shared) {
        const std::lock_guard lock(mutex);
        wake = wakeDescriptorLocked(this);
        ++waiters;
        // Taken in between the caller's look and now: no need to sleep.
        if (bufferedLocked() > 0 || hungUp)
            timeout = 0;
    }
    if (shared && wake < 0 && (timeout < 0 || timeout > fallbackPollSlice))
        timeout = fallbackPollSlice;
    pollfd p[2] = {{watchPort ? port : -1, POLLIN, 0}, {wake, POLLIN, 0}};
    const int r = ::poll(p, 2, timeout);
    const int pollError = errno;
    if (shared) {
        const std::lock_guard lock(mutex);
        --waiters;
        quint64 value = 0;
        if (wake >= 0 && wakeFd == wake)
            [[maybe_unused]] const ssize_t n = ::read(wake, &value, sizeof value);
    }
    PortWait result;
    if (r < 0) {
        result.error = pollError == EINTR ? 0 : pollError;
        return result;
    }
    const short revents = p[0].revents;
    result.woken = r > 0;
    result.failed = (revents & (POLLERR | POLLNVAL)) && !(revents & POLLIN);
    result.hangUp = revents & POLLHUP;
    return result;
}

SerialPrivate::Transfer SerialPrivate::writePort(int port, const char *data, qint64 count, const QDeadlineTimer &deadline)
{
    Transfer t;
    for (;;) {
        // In chunks, as QSerialPort writes: a large request costs the tty
        // layer more than it gains.
        const ssize_t n = ::write(port, data + t.bytes, size_t(std::min<qint64>(count - t.bytes, 16384)));
        if (n > 0) {
            t.bytes += n;
            if (t.bytes == count)
                return t;
            // The driver took what it had room for: wait for more room
            // rather than hear EAGAIN from another call.
        } else if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            if (errno == EIO)
                t.hungUp = true;
            else
                t.error = errno;
            return t;
        }
        if (deadline.hasExpired()) {
            t.timedOut = true;
            return t;
        }
        pollfd p{port, POLLOUT, 0};
        const qint64 left = deadline.isForever() ? -1 : std::max<qint64>(0, deadline.remainingTime());
        const int r = ::poll(&p, 1, int(std::min<qint64>(left, 1 << 30)));
        if (r < 0 && errno != EINTR) {
            t.error = errno;
            return t;
        }
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT)) {
            t.hungUp = true;
            return t;
        }
    }
}

qint64 SerialPrivate::writeSomeLocked(const char *data, qint64 maxSize, int *error)
{
    for (;;) {
        const ssize_t n = ::write(fd, data, size_t(maxSize));
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return 0;
        *error = errno;
        return -1;
    }
}

int SerialPrivate::waitWritable(int port, int timeout)
{
    pollfd p{port, POLLOUT, 0};
    if (::poll(&p, 1, timeout) < 0 && errno != EINTR)
        return errno;
    return 0;
}

void SerialPrivate::closePortLocked(int port)
{
    int toClose = port;
    SerialNotifier *const notifiers[2] = {notifier, writeNotifier};
    notifier = nullptr;
    writeNotifier = nullptr;
    readingPaused = false;
    std::vector<SerialNotifier *> elsewhere;
    for (SerialNotifier *n : notifiers) {
        if (!n)
            continue;
        if (n->thread() != QThread::currentThread()) {
            elsewhere.push_back(n);
            continue;
        }
        n->setEnabled(false);   // off the dispatcher: the descriptor can go
        if (activations > 0)
            n->deleteLater();   // it may be emitting right now
        else
            delete n;
    }
    if (!elsewhere.empty() && port >= 0) {
        // The notifiers' thread may be polling the descriptor this moment,
        // and only that thread may disable them. The port is released at
        // once by putting a descriptor that never becomes readable in its
        // place; a notifier closes that one when its thread deletes it.
        QThread *const owner = elsewhere.front()->thread();   // before a deleteLater() may take effect
        const int placeholder = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (placeholder >= 0 && ::dup3(placeholder, port, O_CLOEXEC) == port) {
            elsewhere.front()->ownedFd = port;
            toClose = -1;
        }
        if (placeholder >= 0)
            ::close(placeholder);
        for (SerialNotifier *n : elsewhere)
            n->deleteLater();
        // A poll() in that thread holds the port until it returns: wake it,
        // so the port goes now and not at the next event there.
        if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(owner))
            dispatcher->wakeUp();
    } else {
        for (SerialNotifier *n : elsewhere)
            n->deleteLater();
    }
    if (toClose >= 0)
        ::close(toClose);
    if (wakeFd >= 0)
        ::close(wakeFd);
    wakeFd = -1;
}
