#ifndef CORE_SERIALTERMIOS_P_H
#define CORE_SERIALTERMIOS_P_H

// Internal to Core. The line settings as glibc's termios structure (not to be
// included beside <asm/termbits.h>): Serial's values to terminal attributes
// and back.

#include "serial.h"

#include <termios.h>

namespace ka {

// Raw binary mode: no input translation (CR/LF, stripping, break or parity
// marks), no output processing, no echo, line editing or signals, the
// receiver on, modem status ignored, no hang-up on close, no flow control;
// VMIN 1 and VTIME 0 (a read without data fails with EAGAIN; all waiting is
// poll()'s). Parity checking (INPCK) is left as it is.
CORE_AUTOTEST_EXPORT void makeRaw(termios &t);

// Puts the line settings into terminal attributes on top of makeRaw():
// speed, character size, parity, stop bits. A rate without a standard Bxxx
// code leaves the speed fields alone (setLineSpeed() sets it). False, with
// t unchanged, when a value is not supported.
CORE_AUTOTEST_EXPORT bool applySerialSettings(termios &t, int baudRate, int dataBits,
                                              Serial::Parity parity, Serial::StopBits stopBits);

// Flow control into terminal attributes: none clears CRTSCTS, IXON, IXOFF and
// IXANY; RTS/CTS sets CRTSCTS; XON/XOFF sets IXON and IXOFF with DC1/DC3.
// False, with t unchanged, for an unknown value.
CORE_AUTOTEST_EXPORT bool applyFlowControl(termios &t, Serial::FlowControl flow);

// Whether the rate has a standard Bxxx code.
CORE_AUTOTEST_EXPORT bool isStandardRate(int baudRate);

// The settings that terminal attributes hold. Two stop bits with five data
// bits are one and a half on common UARTs, and read back as such.
CORE_AUTOTEST_EXPORT int dataBitsOf(const termios &t);
CORE_AUTOTEST_EXPORT Serial::Parity parityOf(const termios &t);
CORE_AUTOTEST_EXPORT Serial::StopBits stopBitsOf(const termios &t);
CORE_AUTOTEST_EXPORT Serial::FlowControl flowControlOf(const termios &t);

// What of the wanted attributes the driver did not take; none when the line
// is as wanted.
enum LineSetting : int {
    DataBitsSetting = 0x1,
    ParitySetting = 0x2,
    StopBitsSetting = 0x4,
    FlowControlSetting = 0x8
};
CORE_AUTOTEST_EXPORT int settingsNotTaken(const termios &wanted, const termios &actual);

// The modem-control bits (TIOCM_*) of a set of signals, and back.
CORE_AUTOTEST_EXPORT int modemBits(Serial::PinoutSignals lines);
CORE_AUTOTEST_EXPORT Serial::PinoutSignals pinoutSignals(int modemBits);

} // namespace ka

#endif // CORE_SERIALTERMIOS_P_H
