#ifndef PTYPAIR_H
#define PTYPAIR_H

// A pseudo-terminal pair for the serial tests: the test holds the master side
// as the instrument; the Serial under test opens the slave by name. Never a
// real port of the machine.

#include <serial.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtTest/QTest>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

class PtyPair
{
public:
    // keepSlave: hold the slave open too, as another program looking at the line.
    explicit PtyPair(bool keepSlave = false)
    {
        char path[128] = {};
        if (::openpty(&master, &slave, path, nullptr, nullptr) != 0)
            return;
        name = QString::fromLocal8Bit(path);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        if (!keepSlave) {
            ::close(slave);
            slave = -1;
        }
    }
    ~PtyPair()
    {
        closeMaster();
        if (slave >= 0)
            ::close(slave);
    }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    bool isValid() const { return master >= 0; }
    QString shortName() const { return name.mid(5); }   // pts/N, opened under /dev
    // The instrument hangs up (a USB adapter unplugged).
    void closeMaster()
    {
        if (master >= 0)
            ::close(master);
        master = -1;
    }
    bool send(const QByteArray &bytes) const
    {
        return ::write(master, bytes.constData(), size_t(bytes.size())) == ssize_t(bytes.size());
    }
    // What the Serial wrote, once count bytes are there (or after 5 s).
    QByteArray receive(qsizetype count) const
    {
        QByteArray bytes;
        QElapsedTimer timer;
        timer.start();
        while (bytes.size() < count && timer.elapsed() < 5000) {
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0)
                bytes.append(buffer, n);
            else
                QThread::msleep(1);
        }
        return bytes;
    }
    // Whatever the Serial wrote within waitMs.
    QByteArray drain(int waitMs) const
    {
        QByteArray bytes;
        QTest::qWait(waitMs);
        char buffer[256];
        ssize_t n;
        while ((n = ::read(master, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, n);
        return bytes;
    }

    int master = -1;
    int slave = -1;
    QString name;   // /dev/pts/N
};

inline int fdOf(const Serial &serial)
{
    return int(reinterpret_cast<intptr_t>(serial.handle()));
}

#endif // PTYPAIR_H
