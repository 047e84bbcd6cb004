// Serial's line settings to terminal attributes and back, without a port.
#include <serialtermios_p.h>

#include <QtTest/QTest>

#include <cstring>
#include <sys/ioctl.h>

// Registers the enum so it can be a QFETCH column type; Parity and StopBits are registered the
// same way further down.
Q_DECLARE_METATYPE(Serial::FlowControl)

class tst_SerialTermios : public QObject
{
    Q_OBJECT

private slots:
    void settingsMapping_data();
    void settingsMapping();
    void flowControlMapping_data();
    void flowControlMapping();
    void settingsNotTaken_data();
    void settingsNotTaken();
    void modemLineMapping();
};

Q_DECLARE_METATYPE(Serial::Parity)
Q_DECLARE_METATYPE(Serial::StopBits)

void tst_SerialTermios::settingsMapping_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("bits");
    QTest::addColumn<Serial::Parity>("parity");
    QTest::addColumn<Serial::StopBits>("stop");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<uint>("cflag");   // CSIZE | PARENB | PARODD | CMSPAR | CSTOPB bits
    QTest::addColumn<uint>("speed");

    // Each row gives the inputs, whether applySerialSettings accepts them, and the expected size,
    // parity and stop bits of c_cflag and the speed. For 19200 7E2 that is CS7 | PARENB | CSTOPB
    // with B19200.
    QTest::newRow("9600 8N1") << 9600 << 8 << Serial::NoParity << Serial::OneStopBit << true << uint(CS8) << uint(B9600);
    QTest::newRow("19200 7E2") << 19200 << 7 << Serial::EvenParity << Serial::TwoStopBits << true
                               << uint(CS7 | PARENB | CSTOPB) << uint(B19200);
    QTest::newRow("1200 6O1") << 1200 << 6 << Serial::OddParity << Serial::OneStopBit << true
                              << uint(CS6 | PARENB | PARODD) << uint(B1200);
    // Mark and space both set CMSPAR; only mark adds PARODD.
    QTest::newRow("mark") << 115200 << 8 << Serial::MarkParity << Serial::OneStopBit << true
                          << uint(CS8 | PARENB | CMSPAR | PARODD) << uint(B115200);
    QTest::newRow("space") << 4800 << 8 << Serial::SpaceParity << Serial::OneStopBit << true
                           << uint(CS8 | PARENB | CMSPAR) << uint(B4800);
    // 1.5 stop bits are accepted only with 5 data bits and come out as CSTOPB; the next row
    // rejects them with 8.
    QTest::newRow("1.5 stop bits with 5 bits") << 300 << 5 << Serial::NoParity << Serial::OneAndHalfStopBits
                                               << true << uint(CS5 | CSTOPB) << uint(B300);
    QTest::newRow("1.5 stop bits with 8 bits") << 9600 << 8 << Serial::NoParity << Serial::OneAndHalfStopBits
                                               << false << 0u << 0u;
    // Data bits outside 5 to 8 are rejected, as this row and the next show.
    QTest::newRow("9 data bits") << 9600 << 9 << Serial::NoParity << Serial::OneStopBit << false << 0u << 0u;
    QTest::newRow("4 data bits") << 9600 << 4 << Serial::NoParity << Serial::OneStopBit << false << 0u << 0u;
    // Any other rate is set through termios2 afterwards: the speed stays.
    QTest::newRow("odd rate") << 12345 << 8 << Serial::NoParity << Serial::OneStopBit << true << uint(CS8) << uint(B2400);
    // A rate of zero and enum values outside the known ones are rejected, with the attributes
    // untouched.
    QTest::newRow("zero rate") << 0 << 8 << Serial::NoParity << Serial::OneStopBit << false << 0u << 0u;
    QTest::newRow("unknown parity") << 9600 << 8 << Serial::Parity(7) << Serial::OneStopBit << false << 0u << 0u;
    QTest::newRow("unknown stop bits") << 9600 << 8 << Serial::NoParity << Serial::StopBits(3) << false << 0u << 0u;
}

void tst_SerialTermios::settingsMapping()
{
    QFETCH(int, baud);
    QFETCH(int, bits);
    QFETCH(Serial::Parity, parity);
    QFETCH(Serial::StopBits, stop);
    QFETCH(bool, ok);
    QFETCH(uint, cflag);
    QFETCH(uint, speed);

    // Start from a port in cooked mode with flow control, odd parity and two
    // stop bits, so every bit that must change is set beforehand.
    termios t{};
    // HUPCL and CRTSCTS are set here so the test can see they are cleared; CLOCAL and CREAD are
    // left unset so it can see they are added.
    t.c_cflag = CS7 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL;
    t.c_iflag = IXON | IXANY | IXOFF | INPCK | ICRNL | BRKINT;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    cfsetspeed(&t, B2400);
    const termios before = t;

    QCOMPARE(ka::applySerialSettings(t, baud, bits, parity, stop), ok);
    if (!ok) {
        // A rejected setting must leave the whole struct byte for byte as it was, so nothing is
        // half applied.
        QCOMPARE(std::memcmp(&t, &before, sizeof t), 0);
        return;
    }
    QCOMPARE(uint(t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB)), cflag);
    QCOMPARE(uint(cfgetospeed(&t)), speed);
    QCOMPARE(uint(cfgetispeed(&t)), speed);
    // Success also puts the port in raw mode: modem hang-up, hardware flow control, input
    // translation, output processing and canonical, echo and signal handling are all cleared.
    QCOMPARE(t.c_cflag & (CRTSCTS | HUPCL), tcflag_t(0));
    QCOMPARE(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    QCOMPARE(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | BRKINT), tcflag_t(0));   // no flow control
    QCOMPARE(t.c_iflag & INPCK, tcflag_t(INPCK));   // left alone
    QCOMPARE(t.c_oflag & OPOST, tcflag_t(0));
    QCOMPARE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), tcflag_t(0));
    // And back, as the getters and the read-back see it.
    QCOMPARE(ka::dataBitsOf(t), bits);
    QCOMPARE(ka::parityOf(t), parity);
    QCOMPARE(ka::stopBitsOf(t), stop);
    QCOMPARE(ka::flowControlOf(t), Serial::NoFlowControl);
    QCOMPARE(ka::settingsNotTaken(t, t), 0);
}

void tst_SerialTermios::flowControlMapping_data()
{
    QTest::addColumn<Serial::FlowControl>("flow");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<uint>("cflag");   // CRTSCTS
    QTest::addColumn<uint>("iflag");   // IXON | IXOFF | IXANY
    // An unknown flow control value is rejected and leaves CRTSCTS and all three IX bits as they
    // were; XON/XOFF sets IXON | IXOFF but clears IXANY.
    QTest::newRow("none") << Serial::NoFlowControl << true << 0u << 0u;
    QTest::newRow("RTS/CTS") << Serial::HardwareFlowControl << true << uint(CRTSCTS) << 0u;
    QTest::newRow("XON/XOFF") << Serial::SoftwareFlowControl << true << 0u << uint(IXON | IXOFF);
    QTest::newRow("unknown") << Serial::FlowControl(9) << false << uint(CRTSCTS) << uint(IXON | IXOFF | IXANY);
}

void tst_SerialTermios::flowControlMapping()
{
    QFETCH(Serial::FlowControl, flow);
    QFETCH(bool, ok);
    QFETCH(uint, cflag);
    QFETCH(uint, iflag);
    termios t{};
    t.c_cflag = CRTSCTS | CS8;
    t.c_iflag = IXON | IXOFF | IXANY | INPCK;
    QCOMPARE(ka::applyFlowControl(t, flow), ok);
    QCOMPARE(uint(t.c_cflag & CRTSCTS), cflag);
    QCOMPARE(uint(t.c_iflag & (IXON | IXOFF | IXANY)), iflag);
    // INPCK is not a flow control bit and must survive every row.
    QVERIFY(t.c_iflag & INPCK);
    if (ok)
        QCOMPARE(ka::flowControlOf(t), flow);
    if (flow == Serial::SoftwareFlowControl) {
        // t starts zeroed, so these checks show applyFlowControl writes the start and stop
        // characters itself.
        QCOMPARE(t.c_cc[VSTART], cc_t(0x11));
        QCOMPARE(t.c_cc[VSTOP], cc_t(0x13));
    }
}

void tst_SerialTermios::settingsNotTaken_data()
{
    // Each row compares a wanted c_cflag with what a device kept, expecting the ka::*Setting flags
    // of what was lost.
    QTest::addColumn<uint>("wanted");   // c_cflag; c_iflag is IXON | IXOFF in both
    QTest::addColumn<uint>("actual");
    QTest::addColumn<int>("notTaken");
    const uint base = CS8 | CREAD | CLOCAL;
    QTest::newRow("as wanted") << base << base << 0;
    // Speed bits and HUPCL may differ without being counted.
    QTest::newRow("speed and modem bits do not count") << (base | B9600) << (base | B19200 | HUPCL) << 0;
    // A pseudo-terminal forces CS8 and clears PARENB.
    QTest::newRow("7E1 on a pty") << uint(CS7 | PARENB | CREAD) << uint(CS8 | CREAD)
                                  << int(ka::DataBitsSetting | ka::ParitySetting);
    QTest::newRow("odd became even") << (base | PARENB | PARODD) << (base | PARENB) << int(ka::ParitySetting);
    // PARODD and CMSPAR do not count while PARENB is clear on both sides; in the next row the lost
    // PARENB does.
    QTest::newRow("kind bits without parity") << base << (base | PARODD | CMSPAR) << 0;
    QTest::newRow("mark without PARENB") << (base | PARENB | PARODD | CMSPAR) << (base | PARODD | CMSPAR)
                                         << int(ka::ParitySetting);
    QTest::newRow("stop bits") << (base | CSTOPB) << base << int(ka::StopBitsSetting);
    QTest::newRow("RTS/CTS dropped") << (base | CRTSCTS) << base << int(ka::FlowControlSetting);
}

void tst_SerialTermios::settingsNotTaken()
{
    QFETCH(uint, wanted);
    QFETCH(uint, actual);
    QFETCH(int, notTaken);
    termios w{};
    termios a{};
    w.c_cflag = wanted;
    a.c_cflag = actual;
    w.c_iflag = a.c_iflag = IXON | IXOFF;
    QCOMPARE(ka::settingsNotTaken(w, a), notTaken);
    // Clearing IXON | IXOFF on the actual side adds FlowControlSetting to every row's result.
    a.c_iflag = 0;
    QCOMPARE(ka::settingsNotTaken(w, a), notTaken | ka::FlowControlSetting);
}

void tst_SerialTermios::modemLineMapping()
{
    // The mapping, both ways, for every line.
    const Serial::PinoutSignals all = Serial::DataTerminalReadySignal | Serial::RequestToSendSignal
        | Serial::ClearToSendSignal | Serial::DataSetReadySignal | Serial::DataCarrierDetectSignal
        | Serial::RingIndicatorSignal;
    // All six signals map to their TIOCM_ bits, and a subset maps back to the matching signals.
    QCOMPARE(ka::modemBits(all), TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RI);
    QCOMPARE(ka::pinoutSignals(TIOCM_CTS | TIOCM_CD), Serial::ClearToSendSignal | Serial::DataCarrierDetectSignal);
    // Each single flag 1 << 0 to 1 << 5 must go to modem bits and back unchanged.
    for (int bit = 0; bit < 6; ++bit) {
        const Serial::PinoutSignals one(Serial::PinoutSignal(1 << bit));
        QCOMPARE(ka::pinoutSignals(ka::modemBits(one)), one);
    }

}

QTEST_GUILESS_MAIN(tst_SerialTermios)
#include "tst_serialtermios.moc"
