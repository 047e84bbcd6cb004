/*
 * Exercises the Serial class against pseudo-terminals from PtyPair, whose master side plays the
 * instrument. Each slot makes its own pair and Serial, so nothing carries over between slots. The
 * checks cover opening by short or full name, exclusive access, settings applied on the line or
 * kept until open(), error kinds and texts, read and write time-outs, and the other end hanging
 * up. Line settings are read back with tcgetattr on the descriptor behind handle(), to confirm
 * what the driver actually took.
 */
#include "ptypair.h"

#include <serial.h>
#include <serialtermios_p.h>

#include "testsupport.h"

#include <QtCore/QElapsedTimer>
#include <QtTest/QTest>

#include <fcntl.h>
#include <pty.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;

// Lets Serial::Parity be used as a QTest data column.
Q_DECLARE_METATYPE(Serial::Parity)

namespace {

// The handle() of a Serial with no open port: a value with all bits set.
void *const invalidHandle = reinterpret_cast<void *>(~quintptr(0));

// Opens the port and sets 115200 8N1, so each slot starts from a known line instead of the pty
// default of 38400.
bool openRaw(Serial &serial, const QString &name)
{
    serial.setFileName(name);
    return serial.open() && serial.setSettings(115200, 8, Serial::NoParity, Serial::OneStopBit);
}

} // namespace

class tst_Serial : public QObject
{
    Q_OBJECT

private slots:
    void newDevice();
    void openAndClose();
    void openFailures();
    void exclusiveOpen();
    void alreadyOpen();
    void closedDevice();
    void settingsOnThePort();
    void refusedSettingsNamed_data();
    void refusedSettingsNamed();
    void settingsBeforeOpen();
    void errorReports();
    void readTimesOutWithNothing();
    void readReturnsAfterInterval();
    void writeTimesOut();
    void readAndWriteThroughQIODevice();
    void bytesAvailableAndClear();
    void destructionCloses();
    void otherEndClosesMidRead();
};

void tst_Serial::newDevice()
{
    // A new Serial reports sequential access and no bytes available, with no port behind it.
    const Serial serial;
    QVERIFY(serial.fileName().isEmpty());
    QCOMPARE(serial.handle(), invalidHandle);
    QVERIFY(serial.isSequential());
    QCOMPARE(serial.bytesAvailable(), 0);
}

void tst_Serial::openAndClose()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    // "pts/N" gets the /dev/ prefix and the full path is used as it is; fileName() returns exactly
    // what was set in both cases.
    for (const QString &name : {pty.shortName(), pty.name}) {   // prefix added, path as it is
        Serial serial;
        serial.setFileName(name);
        QVERIFY2(serial.open(), qPrintable(serial.errorString()));
        QCOMPARE(serial.fileName(), name);
        // The default open() gives ReadWrite plus Unbuffered.
        QCOMPARE(serial.openMode(), QIODevice::ReadWrite | QIODevice::Unbuffered);
        QVERIFY(serial.handle() != invalidHandle);
        QVERIFY(::isatty(fdOf(serial)));
        serial.close();
        QCOMPARE(serial.handle(), invalidHandle);
        QVERIFY(!serial.isOpen());
        serial.close();   // twice is harmless
    }
}

void tst_Serial::openFailures()
{
    Serial serial;
    serial.setFileName(QStringLiteral("ttyDoesNotExist"));   // opened as /dev/ttyDoesNotExist
    QVERIFY(!serial.open());
    // The text is the full path, a colon, and the system's text for ENOENT, and ENOENT maps to
    // DeviceNotFoundError.
    QCOMPARE(serial.errorString(), QStringLiteral("/dev/ttyDoesNotExist: ") + qt_error_string(ENOENT));
    QCOMPARE(serial.error(), Serial::DeviceNotFoundError);
    QVERIFY(!serial.isOpen());
    QCOMPARE(serial.handle(), invalidHandle);
}

void tst_Serial::exclusiveOpen()
{
    PtyPair pty;
    Serial first;
    first.setFileName(pty.shortName());
    QVERIFY(first.open());
    Serial second;
    second.setFileName(pty.name);
    // The first Serial holds the pty exclusively, so the second fails with InUseError even though
    // it names the port by its full path.
    QVERIFY(!second.open());
    QCOMPARE(second.errorString(), pty.name + QStringLiteral(" is in use: another program or Serial object has it open"));
    QCOMPARE(second.error(), Serial::InUseError);
    QCOMPARE(second.handle(), invalidHandle);
    first.close();
    QVERIFY2(second.open(), qPrintable(second.errorString()));   // released on close
}

void tst_Serial::alreadyOpen()
{
    PtyPair pty;
    Serial serial;
    serial.setFileName(pty.shortName());
    QVERIFY(serial.open());
    void *const handle = serial.handle();
    // The second open() warns and returns false. The handle and mode stay as they were, and the
    // ReadOnly mode asked for is not applied.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Serial::open: Serial (%1) is already open").arg(pty.shortName())));
    QVERIFY(!serial.open(QIODevice::ReadOnly));
    QVERIFY(serial.isOpen());
    QCOMPARE(serial.handle(), handle);
    QCOMPARE(serial.openMode(), QIODevice::ReadWrite | QIODevice::Unbuffered);
}

void tst_Serial::closedDevice()
{
    Serial serial;
    WarningCapture capture;
    // On a closed port, setTimeouts succeeds and clearInputBuffer does nothing, neither of them
    // with a warning.
    QVERIFY(serial.setTimeouts(50, 500, 1000));   // kept for open()
    serial.clearInputBuffer();
    QCOMPARE(capture.warnings(), QStringList());
}

void tst_Serial::settingsOnThePort()
{
    PtyPair pty;
    Serial serial;
    serial.setFileName(pty.shortName());
    QVERIFY(serial.open());
    // A new pty reports 38400 baud and 8 data bits before any setting is made.
    QCOMPARE(serial.baudRate(), 38400);   // what a new pty has
    QCOMPARE(serial.dataBits(), 8);
    QVERIFY(serial.setSettings(9600, 8, Serial::NoParity, Serial::TwoStopBits));
    termios t;
    QCOMPARE(::tcgetattr(fdOf(serial), &t), 0);
    QCOMPARE(cfgetospeed(&t), speed_t(B9600));
    QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
    // Of parity, stop bits, hardware flow control and hang-up on close, only CSTOPB is set.
    // Software flow control and canonical mode are off, so bytes reach read() unprocessed.
    QCOMPARE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), tcflag_t(CSTOPB));
    QCOMPARE(t.c_iflag & (IXON | IXANY), tcflag_t(0));
    QCOMPARE(t.c_lflag & ICANON, tcflag_t(0));
    QCOMPARE(serial.baudRate(), 9600);
    QCOMPARE(serial.dataBits(), 8);
    QCOMPARE(serial.parity(), Serial::NoParity);
    QCOMPARE(serial.stopBits(), Serial::TwoStopBits);

    // A pseudo-terminal forces CS8 and clears PARENB: 7E1 is refused with
    // the settings named, and the line stays as it was before the call.
    QVERIFY(!serial.setSettings(19200, 7, Serial::EvenParity, Serial::OneStopBit));
    QCOMPARE(serial.error(), Serial::UnsupportedOperationError);
    QCOMPARE(serial.errorString(), pty.name + QStringLiteral(": the driver did not take 7 data bits, even "
                                                               "parity; the line is left as it was"));
    termios after;
    QCOMPARE(::tcgetattr(fdOf(serial), &after), 0);
    QCOMPARE(cfgetospeed(&after), speed_t(B9600));
    // The whole of c_cflag is compared, so even a partial change left by the refused call would
    // fail here.
    QCOMPARE(after.c_cflag, t.c_cflag);
    QCOMPARE(serial.baudRate(), 9600);
    QCOMPARE(serial.stopBits(), Serial::TwoStopBits);
    // Mark parity is refused the same way, with only the parity named.
    QVERIFY(!serial.setSettings(9600, 8, Serial::MarkParity, Serial::OneStopBit));
    QVERIFY(serial.errorString().contains(QLatin1String("mark parity")));

    // A value no port has says which, by name.
    QVERIFY(!serial.setSettings(9600, 8, Serial::EvenParity, Serial::OneAndHalfStopBits));
    QCOMPARE(serial.error(), Serial::UnsupportedOperationError);
    QCOMPARE(serial.errorString(), pty.name + QStringLiteral(": unsupported line settings: 9600 baud, 8 data "
                                                               "bits, even parity, 1.5 stop bits"));
    QCOMPARE(::tcgetattr(fdOf(serial), &after), 0);
    QCOMPARE(after.c_cflag, t.c_cflag);
}

// Whatever the speed, a setting the driver does not take is named, and the
// line stays as it was.
void tst_Serial::refusedSettingsNamed_data()
{
    QTest::addColumn<int>("baudRate");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<Serial::Parity>("parity");
    QTest::addColumn<QString>("named");
    // Only the parts the driver refused are named: 7N1 names just the data bits, and 8O1 just the
    // parity.
    QTest::newRow("9600 7E1") << 9600 << 7 << Serial::EvenParity << QStringLiteral("7 data bits, even parity");
    QTest::newRow("19200 7E1") << 19200 << 7 << Serial::EvenParity << QStringLiteral("7 data bits, even parity");
    QTest::newRow("9600 8O1") << 9600 << 8 << Serial::OddParity << QStringLiteral("odd parity");
    QTest::newRow("115200 7N1") << 115200 << 7 << Serial::NoParity << QStringLiteral("7 data bits");
}

void tst_Serial::refusedSettingsNamed()
{
    QFETCH(int, baudRate);
    QFETCH(int, dataBits);
    QFETCH(Serial::Parity, parity);
    QFETCH(QString, named);
    PtyPair pty;
    Serial serial;
    // Starts from 115200 8N1, which the refused call must leave in place, as baudRate() confirms
    // at the end.
    QVERIFY(openRaw(serial, pty.shortName()));
    termios before;
    QCOMPARE(::tcgetattr(fdOf(serial), &before), 0);
    QVERIFY(!serial.setSettings(baudRate, dataBits, parity, Serial::OneStopBit));
    QCOMPARE(serial.error(), Serial::UnsupportedOperationError);
    QCOMPARE(serial.errorString(), pty.name + QStringLiteral(": the driver did not take %1; the line is left as it was").arg(named));
    termios after;
    QCOMPARE(::tcgetattr(fdOf(serial), &after), 0);
    QCOMPARE(after.c_cflag, before.c_cflag);
    QCOMPARE(serial.baudRate(), 115200);
}

// Settings and time-outs given before open() (the order QSerialPort users
// know) are kept and applied by open(); a setting the driver refuses fails
// the open, named.
void tst_Serial::settingsBeforeOpen()
{
    PtyPair pty;
    Serial serial;
    serial.setFileName(pty.name);
    // Before open() the values are only stored, and baudRate() already reports them.
    QVERIFY2(serial.setSettings(19200, 8, Serial::NoParity, Serial::TwoStopBits), qPrintable(serial.errorString()));
    QCOMPARE(serial.baudRate(), 19200);
    QVERIFY(serial.setTimeouts(0, 200, 1000));
    QVERIFY(!serial.setTimeouts(-1, 0, 0));   // refused, the values kept stay
    QCOMPARE(serial.error(), Serial::UnsupportedOperationError);
    QVERIFY2(serial.errorString().startsWith(pty.name), qPrintable(serial.errorString()));
    // open() now applies 19200 baud, two stop bits and the stored time-outs to the line.
    QVERIFY2(serial.open(), qPrintable(serial.errorString()));
    termios t;
    QCOMPARE(::tcgetattr(fdOf(serial), &t), 0);
    QCOMPARE(cfgetospeed(&t), speed_t(B19200));
    QCOMPARE(t.c_cflag & (CSIZE | CSTOPB | PARENB), tcflag_t(CS8 | CSTOPB));
    QCOMPARE(serial.baudRate(), 19200);
    QCOMPARE(serial.stopBits(), Serial::TwoStopBits);
    // Nothing arrives: the read waits 10 x 1 ms plus the constant set above
    // (with none set it would give up after 10 ms).
    char buffer[10];
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(serial.read(buffer, 10), 0);
    // 10 bytes x 1 ms plus 200 ms is 210 ms, so a return well below that would mean the stored
    // constant was not applied.
    QVERIFY2(timer.elapsed() >= 205 && timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    // Closing here makes the following setSettings calls store their values instead of applying
    // them.
    serial.close();

    // Values no port has are refused at once, named.
    QVERIFY(!serial.setSettings(9600, 8, Serial::NoParity, Serial::OneAndHalfStopBits));
    QCOMPARE(serial.error(), Serial::UnsupportedOperationError);
    QVERIFY2(serial.errorString().contains(QLatin1String("1.5 stop bits")), qPrintable(serial.errorString()));

    // The driver's refusal comes with open(), which leaves the port closed.
    QVERIFY(serial.setSettings(9600, 7, Serial::EvenParity, Serial::OneStopBit));
    QVERIFY(!serial.open());
    QCOMPARE(serial.error(), Serial::UnsupportedOperationError);
    QCOMPARE(serial.errorString(), pty.name + QStringLiteral(": the driver did not take 7 data bits, even parity; "
                                                               "the line is left as it was"));
    // A failed open leaves no handle behind and releases the port, as the open() by another Serial
    // below shows.
    QVERIFY(!serial.isOpen());
    QCOMPARE(serial.handle(), invalidHandle);
    Serial other;
    other.setFileName(pty.name);
    QVERIFY2(other.open(), qPrintable(other.errorString()));   // released
}

// The error reports of calls made at the wrong time or with wrong values:
// the right kind, a text that says what happened and names the port.
void tst_Serial::errorReports()
{
    PtyPair pty;
    Serial serial;

    // With no file name, open() fails as DeviceNotFoundError, and the text says which call is
    // missing.
    QVERIFY(!serial.open());   // no name
    QCOMPARE(serial.error(), Serial::DeviceNotFoundError);
    QCOMPARE(serial.errorString(), QStringLiteral("No serial port name is set: call setFileName() first"));

    serial.setFileName(pty.shortName());
    const QString notOpen = QStringLiteral("The serial port %1 is not open").arg(pty.name);
    // Calls that need a line return false with NotOpenError, and the text names the full path even
    // though the short name was set.
    QVERIFY(!serial.setBreakEnabled(true));
    QCOMPARE(serial.error(), Serial::NotOpenError);
    QCOMPARE(serial.errorString(), notOpen);
    serial.clearError();
    QCOMPARE(serial.error(), Serial::NoError);
    QCOMPARE(serial.errorString(), QStringLiteral("No error"));
    QVERIFY(!serial.clear());
    QCOMPARE(serial.error(), Serial::NotOpenError);
    QCOMPARE(serial.errorString(), notOpen);
    QVERIFY(!serial.flush());
    QCOMPARE(serial.error(), Serial::NotOpenError);
    // Kept for open(), without touching a line.
    QVERIFY(serial.setFlowControl(Serial::SoftwareFlowControl));
    // An out-of-range flow control value is refused, and the stored SoftwareFlowControl stays.
    QVERIFY(!serial.setFlowControl(Serial::FlowControl(7)));
    QCOMPARE(serial.flowControl(), Serial::SoftwareFlowControl);
    // Flow control goes back to none before open() applies it to the pty.
    QVERIFY(serial.setFlowControl(Serial::NoFlowControl));

    QVERIFY(serial.open());
    // A successful open() clears the NotOpenError left by the calls above.
    QCOMPARE(serial.error(), Serial::NoError);
    QCOMPARE(serial.errorString(), QStringLiteral("No error"));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Serial::open: Serial (%1) is already open").arg(pty.shortName())));
    QVERIFY(!serial.open());
    // A second open() in the same object reports OpenError, which is distinct from the InUseError
    // given when another holder has the port.
    QCOMPARE(serial.error(), Serial::OpenError);
    QCOMPARE(serial.errorString(), pty.name + QStringLiteral(" is already open in this object"));
    QVERIFY(serial.isOpen());

    // On an open port, a negative break length is refused, and the value appears in the text.
    QVERIFY(!serial.sendBreak(-5));
    QCOMPARE(serial.error(), Serial::UnsupportedOperationError);
    QCOMPARE(serial.errorString(), pty.name + QStringLiteral(": a break cannot last -5 ms"));
    QVERIFY(!serial.setTimeouts(-1, 0, 0));
    QCOMPARE(serial.error(), Serial::UnsupportedOperationError);
    QVERIFY(serial.errorString().startsWith(pty.name));
}

void tst_Serial::readTimesOutWithNothing()
{
    PtyPair pty;
    Serial serial;
    QVERIFY(openRaw(serial, pty.shortName()));
    // Going by the timings in these slots, the first value is the gap between bytes that ends a
    // read, the second the read constant, and the third the write constant.
    QVERIFY(serial.setTimeouts(50, 500, 1000));
    char buffer[10];
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(serial.read(buffer, 10), 0);   // after 10 x 1 ms + 500 ms
    const qint64 elapsed = timer.elapsed();
    // A return below 505 ms would mean the 500 ms constant was not applied; the 3000 ms bound only
    // catches a read that never returns.
    QVERIFY2(elapsed >= 505 && elapsed < 3000, qPrintable(QString::number(elapsed)));
}

void tst_Serial::readReturnsAfterInterval()
{
    PtyPair pty;
    Serial serial;
    QVERIFY(openRaw(serial, pty.shortName()));
    char buffer[10];
    QElapsedTimer timer;

    // 4 bytes, then silence: those 4 once 50 ms pass without a byte.
    QVERIFY(serial.setTimeouts(50, 500, 1000));
    // The bytes are in the pty before read() starts, so the 50 ms of silence, not the 500 ms
    // constant, ends the read.
    pty.send("abcd");
    timer.start();
    QCOMPARE(serial.read(buffer, 10), 4);
    qint64 elapsed = timer.elapsed();
    QCOMPARE(QByteArray(buffer, 4), QByteArray("abcd"));
    QVERIFY2(elapsed >= 50 && elapsed < 450, qPrintable(QString::number(elapsed)));

    // A gap shorter than the interval does not end the read.
    QVERIFY(serial.setTimeouts(300, 2000, 1000));
    pty.send("ab");
    // The second pair arrives after 20 ms, inside the 300 ms interval, so the read collects all
    // four bytes and then waits out one more interval of silence.
    std::thread late([&pty] {
        QThread::msleep(20);
        pty.send("cd");
    });
    timer.restart();
    const qint64 n = serial.read(buffer, 10);
    elapsed = timer.elapsed();
    late.join();
    QCOMPARE(n, 4);
    QCOMPARE(QByteArray(buffer, 4), QByteArray("abcd"));
    // At least 300 ms for the closing silence. Staying below 1900 ms shows the 2000 ms constant
    // did not end the read.
    QVERIFY2(elapsed >= 300 && elapsed < 1900, qPrintable(QString::number(elapsed)));
}

void tst_Serial::writeTimesOut()
{
    PtyPair pty;
    Serial serial;
    QVERIFY(openRaw(serial, pty.shortName()));
    // Only the 100 ms write constant is set, so a blocked 10-byte write gives up after 10 x 1 ms +
    // 100 ms = 110 ms.
    QVERIFY(serial.setTimeouts(0, 0, 100));
    // TCOOFF suspends output on the line, so no byte can leave and the write times out with 0
    // written.
    QCOMPARE(::tcflow(fdOf(serial), TCOOFF), 0);   // output suspended: nothing can go
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(serial.write("0123456789", 10), 0);   // after 10 x 1 ms + 100 ms
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed >= 105 && elapsed < 2000, qPrintable(QString::number(elapsed)));
    // Once output resumes, a write goes through and the master receives the bytes.
    QCOMPARE(::tcflow(fdOf(serial), TCOON), 0);
    QCOMPARE(serial.write("xyz", 3), 3);
    QCOMPARE(pty.receive(3), QByteArray("xyz"));
}

void tst_Serial::readAndWriteThroughQIODevice()
{
    PtyPair pty;
    Serial serial;
    QVERIFY(openRaw(serial, pty.shortName()));
    // The 20 ms interval ends the final read once all 256 bytes have arrived.
    QVERIFY(serial.setTimeouts(20, 1000, 1000));
    QByteArray binary;
    for (int i = 0; i < 256; ++i)
        binary.append(char(i));   // every byte value, CR, LF, XON and XOFF among them
    // Passing all 256 values both ways shows the raw settings leave bytes unchanged, with no CR/LF
    // translation and no XON/XOFF handling.
    QCOMPARE(serial.write(binary), 256);
    QCOMPARE(pty.receive(256), binary);
    pty.send(binary);
    QCOMPARE(serial.read(256), binary);
}

void tst_Serial::bytesAvailableAndClear()
{
    PtyPair pty;
    Serial serial;
    QVERIFY(openRaw(serial, pty.shortName()));
    pty.send("12345");
    // QTRY_COMPARE polls because the bytes reach the slave side after send() returns, not with it.
    QTRY_COMPARE(serial.bytesAvailable(), 5);
    serial.clearInputBuffer();
    QCOMPARE(serial.bytesAvailable(), 0);
    serial.close();
    // A closed port reports 0 bytes available, not an error.
    QCOMPARE(serial.bytesAvailable(), 0);
}

void tst_Serial::destructionCloses()
{
    PtyPair pty;
    {
        // The Serial goes out of scope while open. Its destructor must release the exclusive hold,
        // or the open() below fails with InUseError.
        Serial serial;
        serial.setFileName(pty.shortName());
        QVERIFY(serial.open());
    }
    Serial again;
    again.setFileName(pty.shortName());
    QVERIFY2(again.open(), qPrintable(again.errorString()));
}

void tst_Serial::otherEndClosesMidRead()
{
    PtyPair pty;
    Serial serial;
    QVERIFY(openRaw(serial, pty.shortName()));
    // With a 10 s read constant, only noticing the hang-up can end the read early.
    QVERIFY(serial.setTimeouts(0, 10000, 1000));
    // Closing the master after 100 ms, during the read, does to the slave what unplugging an
    // adapter does.
    std::thread unplug([&pty] {
        QThread::msleep(100);
        pty.closeMaster();
    });
    char buffer[10];
    QElapsedTimer timer;
    timer.start();
    const qint64 n = serial.read(buffer, 10);
    unplug.join();
    // 5 s is half the constant, so anything longer means the hang-up went unnoticed.
    QVERIFY2(timer.elapsed() < 5000, "the read waited for its whole time-out");
    QCOMPARE(n, -1);
    QVERIFY(!serial.errorString().isEmpty());
    timer.restart();
    // After the hang-up, every later read and write returns -1 at once.
    QCOMPARE(serial.read(buffer, 10), -1);   // no spinning, no waiting
    QVERIFY(timer.elapsed() < 1000);
    QCOMPARE(serial.write("x", 1), -1);
}

QTEST_GUILESS_MAIN(tst_Serial)
#include "tst_serial.moc"
