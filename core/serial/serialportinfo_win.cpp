// The machine's serial ports on Windows: none, while this build has no
// Windows serial backend (serial_win.cpp), so that no caller is offered a
// port that open() cannot open.
#include "serial.h"

QStringList Serial::EnumDevices()
{
    return QStringList();
}

QList<Serial::PortInfo> Serial::availablePorts()
{
    return QList<Serial::PortInfo>();
}
