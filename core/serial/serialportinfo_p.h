#ifndef CORE_SERIALPORTINFO_P_H
#define CORE_SERIALPORTINFO_P_H

// Internal to Core. The machine's serial ports and their details, from sysfs.

#include "serial.h"

namespace ka {

// The serial ports listed under a sysfs tty class directory (normally
// /sys/class/tty): entries with a device link outside the virtual devices,
// without the legacy 8250 placeholders whose type reads 0, in natural order.
CORE_AUTOTEST_EXPORT QStringList serialPortsIn(const QString &ttyClassDirectory);

// Those ports with their details, read by walking up from each tty's device
// in sysfs to the USB device that has them (idVendor, idProduct,
// manufacturer, product, serial), and the link in byIdDirectory (normally
// /dev/serial/by-id) that points at the port.
CORE_AUTOTEST_EXPORT QList<Serial::PortInfo> serialPortInfosIn(const QString &ttyClassDirectory,
                                                               const QString &byIdDirectory);

} // namespace ka

#endif // CORE_SERIALPORTINFO_P_H
