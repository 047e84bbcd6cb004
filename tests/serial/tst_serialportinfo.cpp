// The machine's serial ports from sysfs, on fixture trees that stand for a
// /sys/class/tty and a /dev/serial/by-id.
#include <serialportinfo_p.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

// Qt Test case class; each private slot runs as one test function, in declaration order, under the
// main that QTEST_GUILESS_MAIN builds.
class tst_SerialPortInfo : public QObject
{
    Q_OBJECT

private slots:
    void portNames();
    void portDetails();
};

void tst_SerialPortInfo::portNames()
{
    // A fake /sys/class/tty: entries are links into a devices tree.
    QTemporaryDir root;
    const QDir dir(root.path());
    QVERIFY(dir.mkpath(QStringLiteral("devices/platform/serial8250")));
    QVERIFY(dir.mkpath(QStringLiteral("devices/pci/usb/ttyUSB0")));
    QVERIFY(dir.mkpath(QStringLiteral("devices/virtual/tty")));
    QVERIFY(dir.mkpath(QStringLiteral("class/tty")));
    // Builds one tty entry the way sysfs lays it out: a real directory under devices/tty, an
    // optional device link into the devices tree, an optional type file, and class/tty/<name> as a
    // link to that directory. The QDir().mkpath call creates devices/tty itself on first use.
    const auto port = [&](const QString &name, const QString &device, const char *type) {
        const QString path = root.filePath(QStringLiteral("devices/tty/") + name);
        QVERIFY(QDir().mkpath(path));
        if (!device.isEmpty())
            QVERIFY(QFile::link(root.filePath(QStringLiteral("devices/") + device), path + QStringLiteral("/device")));
        if (type) {
            QFile f(path + QStringLiteral("/type"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(type);
        }
        QVERIFY(QFile::link(path, root.filePath(QStringLiteral("class/tty/") + name)));
    };
    // ttyS10 and ttyS2 both have a nonzero type and are kept; the expected list puts ttyS2 before
    // ttyS10, so names are ordered by their number, not as plain strings.
    port(QStringLiteral("ttyS10"), QStringLiteral("platform/serial8250"), "4\n");
    port(QStringLiteral("ttyS2"), QStringLiteral("platform/serial8250"), "4\n");
    port(QStringLiteral("ttyS1"), QStringLiteral("platform/serial8250"), "0\n");   // no UART
    // ttyUSB0 and ttyACM0 have no type file yet are expected in the result, and sharing one device
    // directory does not merge them.
    port(QStringLiteral("ttyUSB0"), QStringLiteral("pci/usb/ttyUSB0"), nullptr);
    port(QStringLiteral("ttyACM0"), QStringLiteral("pci/usb/ttyUSB0"), nullptr);
    port(QStringLiteral("tty0"), QString(), nullptr);                               // a console
    port(QStringLiteral("ttyV"), QStringLiteral("virtual/tty"), nullptr);

    // Of seven entries four remain: ttyS1 (type 0), tty0 (no device link) and ttyV (device under
    // devices/virtual) are dropped.
    QCOMPARE(ka::serialPortsIn(root.filePath(QStringLiteral("class/tty"))),
             (QStringList{QStringLiteral("ttyACM0"), QStringLiteral("ttyS2"), QStringLiteral("ttyS10"),
                          QStringLiteral("ttyUSB0")}));
    // A directory that does not exist gives an empty list, not a failure.
    QCOMPARE(ka::serialPortsIn(root.filePath(QStringLiteral("nothing"))), QStringList());
    // The real machine: whatever it has, in the same form, no placeholders.
    for (const QString &name : Serial::EnumDevices())
        QVERIFY(!name.startsWith(QLatin1Char('/')));
}

// Fixture trees under an injectable sysfs root: a USB-serial adapter, a USB
// CDC-ACM instrument, a built-in 8250 port and a port without details.
void tst_SerialPortInfo::portDetails()
{
    QTemporaryDir root;
    const QDir dir(root.path());
    // Creates the parent directories first, so any attribute file can be written at any depth in
    // one call.
    const auto write = [&](const QString &file, const QByteArray &text) {
        QVERIFY(dir.mkpath(QFileInfo(root.filePath(file)).path()));
        QFile f(root.filePath(file));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    // Unlike portNames, class/tty/<name> is a plain directory here; only its device entry is a
    // link, to an absolute path inside the fixture.
    const auto port = [&](const QString &name, const QString &device) {
        QVERIFY(dir.mkpath(QStringLiteral("class/tty/") + name));
        QVERIFY(dir.mkpath(device));
        QVERIFY(QFile::link(root.filePath(device), root.filePath(QStringLiteral("class/tty/%1/device").arg(name))));
    };
    const QString ftdi = QStringLiteral("devices/pci0000:00/usb1/1-2");
    write(ftdi + QStringLiteral("/idVendor"), "0403\n");
    write(ftdi + QStringLiteral("/idProduct"), "6001\n");
    write(ftdi + QStringLiteral("/manufacturer"), "FTDI\n");
    write(ftdi + QStringLiteral("/product"), "FT232R USB UART\n");
    write(ftdi + QStringLiteral("/serial"), "A10K3XYZ\n");
    // The tty's device sits two levels below the USB device directory holding idVendor and the
    // other attributes, so those details have to come from an ancestor of the linked directory.
    port(QStringLiteral("ttyUSB0"), ftdi + QStringLiteral("/1-2:1.0/ttyUSB0"));
    const QString acm = QStringLiteral("devices/pci0000:00/usb1/1-3");
    write(acm + QStringLiteral("/idVendor"), "2341\n");
    write(acm + QStringLiteral("/idProduct"), "0043\n");
    write(acm + QStringLiteral("/product"), "Coagulation Analyser\n");
    write(acm + QStringLiteral("/1-3:1.0/interface"), "CDC Abstract Control Model\n");
    // The link points at the interface directory, which has its own interface text; the
    // expectation further down takes the description from the device's product file instead.
    port(QStringLiteral("ttyACM0"), acm + QStringLiteral("/1-3:1.0"));
    port(QStringLiteral("ttyS0"), QStringLiteral("devices/platform/serial8250"));
    write(QStringLiteral("class/tty/ttyS0/type"), "4\n");
    // ttyS4 has neither a type file nor any attributes, yet it is expected in the list with empty
    // details.
    port(QStringLiteral("ttyS4"), QStringLiteral("devices/pnp0/00:05"));
    QVERIFY(dir.mkpath(QStringLiteral("dev/serial/by-id")));
    // A relative target, as udev writes them; the fixture never creates dev/ttyUSB0, so only the
    // link's own name and target text are there to match on.
    QVERIFY(QFile::link(QStringLiteral("../../ttyUSB0"),
                        root.filePath(QStringLiteral("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0"))));

    // Expected order is by name: ttyACM0, ttyS0, ttyS4, ttyUSB0.
    const QList<Serial::PortInfo> ports = ka::serialPortInfosIn(root.filePath(QStringLiteral("class/tty")),
                                                                root.filePath(QStringLiteral("dev/serial/by-id")));
    QCOMPARE(ports.size(), 4);
    QCOMPARE(ports[0].portName, QStringLiteral("ttyACM0"));
    // systemLocation is /dev/ plus the name, not a path under the fixture root.
    QCOMPARE(ports[0].systemLocation, QStringLiteral("/dev/") + ports[0].portName);
    QCOMPARE(ports[0].description, QStringLiteral("Coagulation Analyser"));   // the device's, not the interface's
    // The attribute text "2341\n" is read as hexadecimal, giving 0x2341.
    QCOMPARE(ports[0].vendorId, quint16(0x2341));
    QCOMPARE(ports[0].productId, quint16(0x0043));
    QVERIFY(ports[0].hasVendorId && ports[0].hasProductId);
    // No manufacturer file and no by-id link, so both stay empty.
    QCOMPARE(ports[0].manufacturer, QString());
    QCOMPARE(ports[0].stablePath, QString());

    QCOMPARE(ports[1].portName, QStringLiteral("ttyS0"));
    QVERIFY(!ports[1].hasVendorId);
    QCOMPARE(ports[1].description, QString());
    QCOMPARE(ports[2].portName, QStringLiteral("ttyS4"));
    QVERIFY(!ports[2].hasVendorId && ports[2].serialNumber.isEmpty());

    QCOMPARE(ports[3].portName, QStringLiteral("ttyUSB0"));
    QCOMPARE(ports[3].manufacturer, QStringLiteral("FTDI"));
    QCOMPARE(ports[3].description, QStringLiteral("FT232R USB UART"));
    QCOMPARE(ports[3].serialNumber, QStringLiteral("A10K3XYZ"));
    QCOMPARE(ports[3].vendorId, quint16(0x0403));
    QCOMPARE(ports[3].productId, quint16(0x6001));
    // stablePath is the by-id link's own path, not what it points to.
    QCOMPARE(ports[3].stablePath,
             root.filePath(QStringLiteral("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0")));

    // The real machine: the same ports as EnumDevices(), in the same order.
    QStringList names;
    for (const Serial::PortInfo &info : Serial::availablePorts())
        names << info.portName;
    // availablePorts() and EnumDevices() must agree on names and order.
    QCOMPARE(names, Serial::EnumDevices());
}

QTEST_GUILESS_MAIN(tst_SerialPortInfo)
#include "tst_serialportinfo.moc"
