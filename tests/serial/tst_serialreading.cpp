// Reading and writing the way QIODevice users do it, against an instrument on
// a pseudo-terminal that sends in pieces with pauses: readyRead() for every
// arrival, the read buffer behind bytesAvailable()/canReadLine()/readLine()/
// readAll(), the waits that work without an event loop, bytesWritten(), and
// errorOccurred() for a hang-up.
#include "ptypair.h"

#include <QtCore/QDeadlineTimer>
#include <QtTest/QSignalSpy>

#include <termios.h>
#include <thread>

namespace {

// The instrument's side: pieces with pauses, from its own thread.
class Peer
{
public:
    Peer(const PtyPair &pty, QList<QByteArray> pieces, int pauseMs)
        : m_thread([&pty, pieces = std::move(pieces), pauseMs] {
              for (const QByteArray &piece : pieces) {
                  QThread::msleep(ulong(pauseMs));
                  pty.send(piece);
              }
          })
    {
    }
    ~Peer() { m_thread.join(); }
    Q_DISABLE_COPY_MOVE(Peer)

private:
    std::thread m_thread;
};

bool openRaw(Serial &serial, const PtyPair &pty)
{
    serial.setFileName(pty.name);
    return serial.open() && serial.setSettings(115200, 8, Serial::NoParity, Serial::OneStopBit)
        // Waits that would show: 50 ms gap, 10 s plus 1 ms per byte in total.
        && serial.setTimeouts(50, 10000, 1000);
}

// Four lines of ten bytes, sent in pieces that split lines and frames.
const QByteArray message("line 0001\nline 0002\nline 0003\nline 0004\n");
const QList<QByteArray> pieces{"lin", "e 0001\nline", " 0002\nline 0003", "\n", "line 0004\n"};

} // namespace

class tst_SerialReading : public QObject
{
    Q_OBJECT

private slots:
    void readStyles_data();
    void readStyles();
    void readyReadForEveryArrival();
    void readAllTakesWhatHasArrived();
    void waitForReadyReadWaits();
    void canReadLineSeesPendingBytes();
    void bytesWritten();
    void hangUpSignalsAtOnce();
    void errorOccurredOncePerNewError();
    void writeOnlyTakesNothingIn();
};

void tst_SerialReading::readStyles_data()
{
    QTest::addColumn<QString>("style");
    QTest::newRow("frame wait") << QStringLiteral("frame");
    QTest::newRow("line reading") << QStringLiteral("line");
    QTest::newRow("readAll in the slot") << QStringLiteral("readAll");
    QTest::newRow("read(bytesAvailable()) in the slot") << QStringLiteral("available");
    QTest::newRow("waitForReadyRead without event loop") << QStringLiteral("wait");
}

void tst_SerialReading::readStyles()
{
    QFETCH(QString, style);
    PtyPair pty;
    Serial serial;
    QVERIFY2(openRaw(serial, pty), qPrintable(serial.errorString()));

    QByteArray got;
    QList<QByteArray> units;   // frames or lines, as the style takes them
    if (style == QLatin1String("frame")) {
        connect(&serial, &QIODevice::readyRead, this, [&] {
            while (serial.bytesAvailable() >= 10) {
                units << serial.read(10);
                got += units.last();
            }
        });
    } else if (style == QLatin1String("line")) {
        connect(&serial, &QIODevice::readyRead, this, [&] {
            while (serial.canReadLine()) {
                units << serial.readLine();
                got += units.last();
            }
        });
    } else if (style == QLatin1String("readAll")) {
        connect(&serial, &QIODevice::readyRead, this, [&] {
            QIODevice *device = &serial;   // as generic code holds it
            got += device->readAll();
        });
    } else if (style == QLatin1String("available")) {
        connect(&serial, &QIODevice::readyRead, this, [&] { got += serial.read(serial.bytesAvailable()); });
    }

    QElapsedTimer timer;
    timer.start();
    {
        const Peer peer(pty, pieces, 30);
        if (style == QLatin1String("wait")) {
            while (got.size() < message.size() && serial.waitForReadyRead(2000))
                got += serial.readAll();
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(got.size(), message.size(), 5000);
        }
    }
    QCOMPARE(got, message);
    // No read waited for its time-out of 10 s or more on the way.
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    if (style == QLatin1String("frame") || style == QLatin1String("line"))
        QCOMPARE(units, (QList<QByteArray>{"line 0001\n", "line 0002\n", "line 0003\n", "line 0004\n"}));
}

// A slot that waits for a whole frame leaves the first pieces unread; every
// later arrival signals again. An unread byte does not signal in a loop.
void tst_SerialReading::readyReadForEveryArrival()
{
    PtyPair pty;
    Serial serial;
    QVERIFY(openRaw(serial, pty));
    QSignalSpy ready(&serial, &QIODevice::readyRead);
    QVERIFY(pty.send("abc"));
    QVERIFY(ready.wait(2000));
    QTest::qWait(100);
    QCOMPARE(ready.count(), 1);   // once, though nobody read
    QCOMPARE(serial.bytesAvailable(), 3);
    QVERIFY(pty.send("de"));
    QVERIFY(ready.wait(2000));
    QCOMPARE(ready.count(), 2);
    QCOMPARE(serial.bytesAvailable(), 5);
    QCOMPARE(serial.read(5), QByteArray("abcde"));
}

// readAll() outside a slot returns what has arrived, without the time-out
// of 1 ms per byte of its 16 KiB chunks.
void tst_SerialReading::readAllTakesWhatHasArrived()
{
    PtyPair pty;
    Serial serial;
    QVERIFY(openRaw(serial, pty));
    QVERIFY(pty.send("12345"));
    QTRY_COMPARE(serial.bytesAvailable(), 5);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(serial.readAll(), QByteArray("12345"));
    QCOMPARE(serial.readAll(), QByteArray());
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(serial.error(), Serial::NoError);
    // read() of bytes nobody announced keeps its time-outs: 4 bytes, then
    // the 50 ms gap (no event loop turn, so no readyRead()).
    QVERIFY(pty.send("abcd"));
    QThread::msleep(20);
    timer.restart();
    QCOMPARE(serial.read(10), QByteArray("abcd"));
    QVERIFY(timer.elapsed() >= 45);
}

void tst_SerialReading::waitForReadyReadWaits()
{
    PtyPair pty;
    Serial serial;
    QVERIFY(openRaw(serial, pty));
    QSignalSpy ready(&serial, &QIODevice::readyRead);
    QElapsedTimer timer;
    timer.start();
    {
        const Peer peer(pty, {"x"}, 150);
        QVERIFY(serial.waitForReadyRead(3000));
    }
    QVERIFY2(timer.elapsed() >= 140, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(ready.count(), 1);
    QCOMPARE(serial.bytesAvailable(), 1);
    // Nothing more comes: false after the time-out, with TimeoutError.
    timer.restart();
    QVERIFY(!serial.waitForReadyRead(100));
    QVERIFY(timer.elapsed() >= 95);
    QCOMPARE(serial.error(), Serial::TimeoutError);
    QVERIFY(serial.errorString().contains(pty.name));
    QCOMPARE(serial.readAll(), QByteArray("x"));
}

void tst_SerialReading::canReadLineSeesPendingBytes()
{
    PtyPair pty;
    Serial serial;
    QVERIFY(openRaw(serial, pty));
    QVERIFY(pty.send("x\ny"));
    QTRY_COMPARE(serial.bytesAvailable(), 3);   // without an event loop turn
    QVERIFY(serial.canReadLine());
    QCOMPARE(serial.readLine(), QByteArray("x\n"));
    QVERIFY(!serial.canReadLine());
    QCOMPARE(serial.readLine(), QByteArray("y"));   // what there is, at once
    QVERIFY(pty.send("z\n"));
    QTRY_VERIFY(serial.canReadLine());
    QCOMPARE(serial.readLine(), QByteArray("z\n"));
}

void tst_SerialReading::bytesWritten()
{
    PtyPair pty;
    Serial serial;
    QVERIFY(openRaw(serial, pty));
    QSignalSpy written(&serial, &QIODevice::bytesWritten);
    // Without an event loop: waitForBytesWritten() announces it.
    QCOMPARE(serial.write("abc"), 3);
    QVERIFY(serial.waitForBytesWritten(1000));
    QCOMPARE(written.count(), 1);
    QCOMPARE(written.at(0).at(0).toLongLong(), 3);
    QVERIFY(!serial.waitForBytesWritten(10));   // nothing left to announce or send
    // With one: from the event loop, two writes in one announcement.
    QCOMPARE(serial.write("de"), 2);
    QCOMPARE(serial.write("f"), 1);
    QVERIFY(written.wait(2000));
    QCOMPARE(written.count(), 2);
    QCOMPARE(written.at(1).at(0).toLongLong(), 3);
    QCOMPARE(pty.receive(6), QByteArray("abcdef"));
    QCOMPARE(serial.bytesToWrite(), 0);
    QVERIFY2(serial.flush(), qPrintable(serial.errorString()));
}

// The instrument sends its last bytes and hangs up: readyRead() for the
// bytes, errorOccurred(DeviceRemovedError) at once without a read, no more
// readyRead(); the bytes can still be read, then reads fail at once.
void tst_SerialReading::hangUpSignalsAtOnce()
{
    PtyPair pty;
    Serial serial;
    QVERIFY(openRaw(serial, pty));
    QSignalSpy ready(&serial, &QIODevice::readyRead);
    QSignalSpy errors(&serial, &Serial::errorOccurred);
    QVERIFY(pty.send("last"));
    QVERIFY(ready.wait(2000));
    pty.closeMaster();
    QVERIFY(errors.wait(2000));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).value<Serial::SerialError>(), Serial::DeviceRemovedError);
    QCOMPARE(serial.error(), Serial::DeviceRemovedError);
    QVERIFY2(serial.errorString().contains(pty.name), qPrintable(serial.errorString()));
    QTest::qWait(100);
    QCOMPARE(ready.count(), 1);
    QCOMPARE(serial.bytesAvailable(), 4);
    QCOMPARE(serial.read(4), QByteArray("last"));
    QElapsedTimer timer;
    timer.start();
    char byte;
    QCOMPARE(serial.read(&byte, 1), qint64(-1));
    QCOMPARE(serial.write("x", 1), qint64(-1));
    QVERIFY(!serial.waitForReadyRead(10000));
    QVERIFY(timer.elapsed() < 5000);
    QCOMPARE(errors.count(), 1);   // the same failure is not announced again
    serial.close();
    QVERIFY(!serial.isOpen());
}

// errorOccurred() tells of failures, once each; a read or a wait that
// times out is an answer (error() says TimeoutError), not a signal.
void tst_SerialReading::errorOccurredOncePerNewError()
{
    PtyPair pty;
    Serial serial;
    QSignalSpy errors(&serial, &Serial::errorOccurred);
    QVERIFY(!serial.clear());   // closed
    QCOMPARE(errors.count(), 1);
    QCOMPARE(serial.error(), Serial::NotOpenError);
    QVERIFY(!serial.clear());
    QCOMPARE(errors.count(), 1);   // the same failure again
    QVERIFY(openRaw(serial, pty));
    QVERIFY(serial.setTimeouts(0, 10, 10));
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(serial.read(1), QByteArray());
        QCOMPARE(serial.error(), Serial::TimeoutError);
        serial.clearError();
        QVERIFY(!serial.waitForReadyRead(5));
        QCOMPARE(serial.error(), Serial::TimeoutError);
    }
    QCOMPARE(errors.count(), 1);
    // A write that runs out of time failed to send: that is announced.
    QCOMPARE(::tcflow(fdOf(serial), TCOOFF), 0);
    QCOMPARE(serial.write("0123456789", 10), 0);
    QCOMPARE(errors.count(), 2);
    QCOMPARE(errors.at(1).at(0).value<Serial::SerialError>(), Serial::TimeoutError);
    QCOMPARE(::tcflow(fdOf(serial), TCOON), 0);
}

// A port opened for writing only is not watched for input.
void tst_SerialReading::writeOnlyTakesNothingIn()
{
    PtyPair pty;
    Serial serial;
    serial.setFileName(pty.name);
    QVERIFY(serial.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    QSignalSpy errors(&serial, &Serial::errorOccurred);
    QSignalSpy ready(&serial, &QIODevice::readyRead);
    QVERIFY(pty.send("x"));
    QTest::qWait(100);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(ready.count(), 0);
    QCOMPARE(serial.write("y"), 1);
    QCOMPARE(pty.receive(1), QByteArray("y"));
}

QTEST_GUILESS_MAIN(tst_SerialReading)
#include "tst_serialreading.moc"
