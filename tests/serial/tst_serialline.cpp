#include "ptypair.h"

#include <serial.h>
#include <serialline_p.h>
#include <serialtermios_p.h>

#include <QtCore/QTemporaryFile>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

bool setCustomInputSpeed(int fd, unsigned speed);   // otherprogram.cpp

// Every pty here keeps its slave open as another program looking at the line.
//
// The line as instrument software expects it: raw from open(), any baud rate,
// flow control as a setting, modem lines, typed errors, the port put back as
// it was found at close(), readyRead() with an event loop.
class tst_SerialLine : public QObject
{
    Q_OBJECT

private slots:
    void anyBaudRate_data();
    void anyBaudRate();
    void staleCustomInputSpeedIsCleared();
    void openMakesTheLineRaw();
    void openRefusesWhatIsNoTerminal_data();
    void openRefusesWhatIsNoTerminal();
    void typedErrors();
    void closeRestoresTheLine();
    void closeKeepsExclusiveModeSetByAnother();
    void flowControlOnThePort();
    void modemLines();
    void clearQueues();
    void readyReadWithAnEventLoop();
};

void tst_SerialLine::anyBaudRate_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<bool>("standard");
    QTest::newRow("9600") << 9600 << true;
    QTest::newRow("115200") << 115200 << true;
    QTest::newRow("250000 (DMX)") << 250000 << false;
    QTest::newRow("31250 (MIDI)") << 31250 << false;
    QTest::newRow("12345") << 12345 << false;
}

void tst_SerialLine::anyBaudRate()
{
    QFETCH(int, rate);
    QFETCH(bool, standard);
    PtyPair pty(true);
    Serial serial;
    serial.setFileName(pty.name);
    QVERIFY(serial.open());
    // From a custom rate first, so a standard one must clear BOTHER.
    QVERIFY2(serial.setSettings(76800 + 1, 8, Serial::NoParity, Serial::OneStopBit), qPrintable(serial.errorString()));
    QVERIFY2(serial.setSettings(rate, 8, Serial::NoParity, Serial::OneStopBit), qPrintable(serial.errorString()));
    // Ptys show the rate only through TCGETS2 (stty reads "speed 0").
    const ka::LineSpeed speed = ka::lineSpeed(fdOf(serial));
    QCOMPARE(speed.output, quint32(rate));
    QCOMPARE(speed.input, quint32(rate));
    QCOMPARE(speed.customOutput, !standard);
    QVERIFY(!speed.customInput);
}

// glibc's cfsetispeed leaves a custom input speed (BOTHER in the input bits)
// that another program set; setSettings must replace it.
void tst_SerialLine::staleCustomInputSpeedIsCleared()
{
    PtyPair pty(true);
    QVERIFY(setCustomInputSpeed(pty.slave, 250000));
    QVERIFY(ka::lineSpeed(pty.slave).customInput);
    Serial serial;
    serial.setFileName(pty.name);
    QVERIFY(serial.open());
    QVERIFY(serial.setSettings(9600, 8, Serial::NoParity, Serial::OneStopBit));
    const ka::LineSpeed speed = ka::lineSpeed(pty.slave);
    QVERIFY(!speed.customInput);
    QCOMPARE(speed.input, 9600u);
}

// A fresh pty is in cooked mode with echo and CR->LF: after open() alone the
// instrument's bytes must arrive as sent and never come back to it.
void tst_SerialLine::openMakesTheLineRaw()
{
    PtyPair pty(true);
    termios t;
    QCOMPARE(::tcgetattr(pty.slave, &t), 0);
    QVERIFY(t.c_lflag & ECHO);
    Serial serial;
    serial.setFileName(pty.name);
    QVERIFY(serial.open());
    serial.setTimeouts(0, 500, 500);
    QCOMPARE(::write(pty.master, "abc\r", 4), ssize_t(4));
    QCOMPARE(serial.read(4), QByteArray("abc\r"));
    QCOMPARE(pty.drain(100), QByteArray());   // no echo
    QCOMPARE(serial.write("x\n", 2), 2);
    QCOMPARE(pty.drain(100), QByteArray("x\n"));   // no LF -> CR LF
}

void tst_SerialLine::openRefusesWhatIsNoTerminal_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("/dev/null") << "/dev/null";
    QTest::newRow("a regular file") << QString();
}

void tst_SerialLine::openRefusesWhatIsNoTerminal()
{
    QFETCH(QString, path);
    QTemporaryFile file;
    if (path.isEmpty()) {
        QVERIFY(file.open());
        path = file.fileName();
    }
    Serial serial;
    serial.setFileName(path);
    QVERIFY(!serial.open());
    QCOMPARE(serial.error(), Serial::DeviceNotFoundError);
    QCOMPARE(serial.errorString(), path + QStringLiteral(" is not a serial port (not a terminal device)"));
    QVERIFY(!serial.isOpen());
}

void tst_SerialLine::typedErrors()
{
    Serial missing;
    missing.setFileName(QStringLiteral("ttyDoesNotExist"));
    QVERIFY(!missing.open());
    QCOMPARE(missing.error(), Serial::DeviceNotFoundError);
    missing.clearError();
    QCOMPARE(missing.error(), Serial::NoError);

    PtyPair pty(true);
    Serial first, second;
    first.setFileName(pty.name);
    second.setFileName(pty.name);
    QVERIFY(first.open());
    QVERIFY(!second.open());
    QCOMPARE(second.error(), Serial::InUseError);

    first.setTimeouts(0, 20, 20);
    QCOMPARE(first.read(1), QByteArray());
    QCOMPARE(first.error(), Serial::TimeoutError);

    ::close(pty.master);   // the adapter is unplugged
    pty.master = -1;
    ::close(pty.slave);
    pty.slave = -1;
    char byte;
    QCOMPARE(first.read(&byte, 1), qint64(-1));
    QCOMPARE(first.error(), Serial::DeviceRemovedError);
}

void tst_SerialLine::closeRestoresTheLine()
{
    PtyPair pty(true);
    termios before;
    QCOMPARE(::tcgetattr(pty.slave, &before), 0);
    const ka::LineSpeed speedBefore = ka::lineSpeed(pty.slave);
    {
        Serial serial;
        serial.setFileName(pty.name);
        QVERIFY(serial.open());
        QVERIFY(serial.setSettings(250000, 8, Serial::NoParity, Serial::TwoStopBits));
        QVERIFY(serial.setFlowControl(Serial::SoftwareFlowControl));
        serial.close();
    }
    termios after;
    QCOMPARE(::tcgetattr(pty.slave, &after), 0);
    QCOMPARE(after.c_iflag, before.c_iflag);
    QCOMPARE(after.c_oflag, before.c_oflag);
    QCOMPARE(after.c_lflag, before.c_lflag);
    QCOMPARE(after.c_cflag, before.c_cflag);
    QCOMPARE(ka::lineSpeed(pty.slave).output, speedBefore.output);
}

// Exclusive mode that another program set (possible as root) is not ours
// to clear; our own is cleared.
void tst_SerialLine::closeKeepsExclusiveModeSetByAnother()
{
    PtyPair pty(true);
    const auto exclusive = [&pty] {
        int on = -1;
        return ::ioctl(pty.slave, TIOCGEXCL, &on) == 0 ? on : -1;
    };
    Serial serial;
    serial.setFileName(pty.name);
    QVERIFY(serial.open());
    QCOMPARE(exclusive(), 1);
    serial.close();
    QCOMPARE(exclusive(), 0);

    if (geteuid() != 0)
        QSKIP("only root can open a port that another program made exclusive");
    QCOMPARE(::ioctl(pty.slave, TIOCEXCL), 0);
    QVERIFY(serial.open());
    serial.close();
    QCOMPARE(exclusive(), 1);
}

void tst_SerialLine::flowControlOnThePort()
{
    PtyPair pty(true);
    Serial serial;
    QVERIFY(serial.setFlowControl(Serial::SoftwareFlowControl));   // kept for open()
    serial.setFileName(pty.name);
    QVERIFY(serial.open());
    termios t;
    QCOMPARE(::tcgetattr(pty.slave, &t), 0);
    QCOMPARE(t.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
    QVERIFY(serial.setSettings(9600, 8, Serial::NoParity, Serial::OneStopBit));   // keeps it
    QCOMPARE(::tcgetattr(pty.slave, &t), 0);
    QCOMPARE(t.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
    QVERIFY(serial.setFlowControl(Serial::HardwareFlowControl));
    QCOMPARE(::tcgetattr(pty.slave, &t), 0);
    QCOMPARE(t.c_cflag & CRTSCTS, tcflag_t(CRTSCTS));
    QCOMPARE(t.c_iflag & (IXON | IXOFF), tcflag_t(0));
    QCOMPARE(serial.flowControl(), Serial::HardwareFlowControl);
}

void tst_SerialLine::modemLines()
{
    // A pty has no modem lines: a clear failure, no crash.
    PtyPair pty(true);
    Serial serial;
    serial.setFileName(pty.name);
    QVERIFY(serial.open());
    QVERIFY(!serial.setDataTerminalReady(true));
    QCOMPARE(serial.error(), Serial::UnsupportedOperationError);
    QVERIFY2(serial.errorString().startsWith(pty.name + QLatin1String(" has no modem control lines (")),
             qPrintable(serial.errorString()));
    serial.clearError();
    QVERIFY(!serial.setRequestToSend(false));
    QCOMPARE(serial.pinoutSignals(), Serial::PinoutSignals(Serial::NoSignal));
    QCOMPARE(serial.error(), Serial::UnsupportedOperationError);
    // A pty takes a break request and does nothing: refused, not faked.
    QVERIFY(!serial.sendBreak(10));
    QCOMPARE(serial.error(), Serial::UnsupportedOperationError);
    QCOMPARE(serial.errorString(), pty.name + QStringLiteral(" is a pseudo-terminal, which has no break"));
    QVERIFY(!serial.setBreakEnabled(true));
    serial.close();
    QVERIFY(!serial.sendBreak(10));
    QCOMPARE(serial.error(), Serial::NotOpenError);
}

void tst_SerialLine::clearQueues()
{
    PtyPair pty(true);
    Serial serial;
    QVERIFY(!serial.clear());
    serial.setFileName(pty.name);
    QVERIFY(serial.open());
    QCOMPARE(::write(pty.master, "abc", 3), ssize_t(3));
    QTRY_COMPARE(serial.bytesAvailable(), qint64(3));
    QVERIFY(serial.clear(Serial::Output));
    QCOMPARE(serial.bytesAvailable(), qint64(3));   // input kept
    QVERIFY(serial.clear(Serial::AllDirections));
    QCOMPARE(serial.bytesAvailable(), qint64(0));
}

void tst_SerialLine::readyReadWithAnEventLoop()
{
    PtyPair pty(true);
    Serial serial;
    serial.setFileName(pty.name);
    QVERIFY(serial.open());
    serial.setTimeouts(0, 100, 100);
    QSignalSpy ready(&serial, &QIODevice::readyRead);
    QCOMPARE(::write(pty.master, "ab", 2), ssize_t(2));
    QVERIFY(ready.wait(2000));
    QCOMPARE(serial.read(serial.bytesAvailable()), QByteArray("ab"));
    // Re-armed by the read: the next bytes signal again.
    QCOMPARE(::write(pty.master, "c", 1), ssize_t(1));
    QVERIFY(ready.wait(2000));
    QCOMPARE(ready.count(), 2);
    QCOMPARE(serial.read(1), QByteArray("c"));
    // With a receiver of readyRead() reads take what has arrived, as
    // QSerialPort's; a write() (a request) brings back the time-outs for
    // its answer.
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(serial.read(1), QByteArray());
    QVERIFY2(timer.elapsed() < 90, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(serial.write("?", 1), qint64(1));
    timer.restart();
    QCOMPARE(serial.read(1), QByteArray());
    QVERIFY(timer.elapsed() >= 90);
}

QTEST_GUILESS_MAIN(tst_SerialLine)
#include "tst_serialline.moc"
