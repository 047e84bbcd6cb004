// The machine's serial ports and their details, read from sysfs: the tty
// class directory lists the ports, the USB device above a port describes it.
#include "serialportinfo_p.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>

#include <algorithm>

namespace {

// The first line of a small sysfs attribute file; empty when there is none.
QString attribute(const QString &directory, const char *name)
{
    QFile f(directory + QLatin1Char('/') + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readLine(4096)).trimmed();
}

// Orders names like ttyS2 before ttyS10: by the text before the trailing
// digits, then by their number.
bool naturalLess(const QString &a, const QString &b)
{
    const auto split = [](const QString &name) {
        qsizetype i = name.size();
        while (i > 0 && name.at(i - 1).isDigit())
            --i;
        return std::pair{name.left(i), name.mid(i).toULongLong()};
    };
    const auto sa = split(a);
    const auto sb = split(b);
    return sa != sb ? sa < sb : a < b;
}

} // namespace

namespace ka {

QList<Serial::PortInfo> serialPortInfosIn(const QString &ttyClassDirectory, const QString &byIdDirectory)
{
    // /dev/serial/by-id/<stable name> -> ../../ttyUSB0: by the link's last part.
    QHash<QString, QString> stable;
    const QDir byId(byIdDirectory);
    for (const QFileInfo &link : byId.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        if (link.isSymLink())
            stable.insert(QFileInfo(link.symLinkTarget()).fileName(), link.absoluteFilePath());
    }

    QList<Serial::PortInfo> ports;
    for (const QString &name : serialPortsIn(ttyClassDirectory)) {
        Serial::PortInfo info;
        info.portName = name;
        info.systemLocation = QLatin1String("/dev/") + name;
        info.stablePath = stable.value(name);
        // Up from the tty's device to the USB device that describes it: a
        // few levels (port, interface, device) at most.
        QString directory = QFileInfo(QDir(ttyClassDirectory).filePath(name + QLatin1String("/device")))
                                .canonicalFilePath();
        for (int level = 0; level < 6 && !directory.isEmpty() && directory != QLatin1String("/"); ++level) {
            const QString vendor = attribute(directory, "idVendor");
            if (!vendor.isEmpty()) {
                info.vendorId = quint16(vendor.toUInt(&info.hasVendorId, 16));
                info.productId = quint16(attribute(directory, "idProduct").toUInt(&info.hasProductId, 16));
                info.manufacturer = attribute(directory, "manufacturer");
                info.description = attribute(directory, "product");
                info.serialNumber = attribute(directory, "serial");
                break;
            }
            if (info.description.isEmpty())
                info.description = attribute(directory, "interface");   // a USB interface's own name
            directory = QFileInfo(directory).path();
        }
        ports << info;
    }
    return ports;
}

QStringList serialPortsIn(const QString &ttyClassDirectory)
{
    QStringList ports;
    const QDir dir(ttyClassDirectory);
    const QStringList entries = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &name : entries) {
        const QString entry = dir.filePath(name);
        const QFileInfo device(entry + QLatin1String("/device"));
        if (!device.exists())
            continue;   // virtual terminals, consoles, pseudo-terminals
        if (QFileInfo(entry).canonicalFilePath().contains(QLatin1String("/virtual/"))
            || device.canonicalFilePath().contains(QLatin1String("/virtual/")))
            continue;
        QFile type(entry + QLatin1String("/type"));
        if (type.open(QIODevice::ReadOnly) && type.readAll().trimmed() == "0")
            continue;   // an 8250 port without a UART behind it
        ports << name;
    }
    std::sort(ports.begin(), ports.end(), naturalLess);
    return ports;
}

} // namespace ka

QStringList Serial::EnumDevices()
{
    return ka::serialPortsIn(QStringLiteral("/sys/class/tty"));
}

QList<Serial::PortInfo> Serial::availablePorts()
{
    return ka::serialPortInfosIn(QStringLiteral("/sys/class/tty"), QStringLiteral("/dev/serial/by-id"));
}
