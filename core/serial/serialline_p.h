#ifndef CORE_SERIALLINE_P_H
#define CORE_SERIALLINE_P_H

// Internal to Core. The line state through the kernel's termios2
// (serialline_unix.cpp, which includes <asm/termbits.h>); this header includes no
// termios header, since <asm/termbits.h> and glibc's <termios.h> cannot share
// a file.

#include "core_export.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace ka {

// Sets both speeds of the line to baudRate with the kernel's termios2: a
// standard rate keeps the Bxxx code termios set, any other becomes BOTHER;
// the input speed follows the output speed. Read back to confirm (within
// 3 %); false with *error set when the driver refuses or changes the rate.
CORE_AUTOTEST_EXPORT bool setLineSpeed(int fd, int baudRate, bool standardRate, QString *error);

// The speeds as the kernel's termios2 reports them (zero when it cannot).
struct LineSpeed
{
    quint32 input = 0;
    quint32 output = 0;
    bool customOutput = false;   // BOTHER in the output speed bits
    bool customInput = false;    // BOTHER in the input speed bits
};
CORE_AUTOTEST_EXPORT LineSpeed lineSpeed(int fd);

// The whole line state (termios2) as bytes, and putting it back.
CORE_AUTOTEST_EXPORT QByteArray saveLine(int fd);
CORE_AUTOTEST_EXPORT bool restoreLine(int fd, const QByteArray &saved);

} // namespace ka

#endif // CORE_SERIALLINE_P_H
