// Serial's line settings to glibc's terminal attributes and back.
#include "serialtermios_p.h"

#include <sys/ioctl.h>

namespace {

// Maps a rate to its Bxxx code. B0 doubles as "no standard code", so 250000 gives B0, and so do 0
// and negative rates.
speed_t speedConstant(int baudRate)
{
    switch (baudRate) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return B0;
    }
}

} // namespace

namespace ka {

bool isStandardRate(int baudRate)
{
    // Rates of 0 or below also map to B0, so they count as non-standard.
    return speedConstant(baudRate) != B0;
}

void makeRaw(termios &t)
{
    // These clear CRTSCTS and, below, IXON, IXOFF and IXANY. applySerialSettings() calls this, so
    // applyFlowControl() has to come after it, or its flow bits are wiped.
    t.c_cflag &= ~(CRTSCTS | HUPCL);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Time-outs are kept by poll(); VMIN 1 makes a read without data fail
    // with EAGAIN instead of returning 0, which then means a hang-up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

bool applyFlowControl(termios &t, Serial::FlowControl flow)
{
    // No default case: a value outside the enum reaches the final return false before any field of
    // t was written.
    switch (flow) {
    case Serial::NoFlowControl:
        t.c_cflag &= ~CRTSCTS;
        t.c_iflag &= ~(IXON | IXOFF | IXANY);
        return true;
    case Serial::HardwareFlowControl:
        t.c_cflag |= CRTSCTS;
        t.c_iflag &= ~(IXON | IXOFF | IXANY);
        return true;
    case Serial::SoftwareFlowControl:
        t.c_cflag &= ~CRTSCTS;
        t.c_iflag &= ~IXANY;
        t.c_iflag |= IXON | IXOFF;
        t.c_cc[VSTART] = 0x11;   // DC1
        t.c_cc[VSTOP] = 0x13;    // DC3
        return true;
    }
    return false;
}

bool applySerialSettings(termios &t, int baudRate, int dataBits, Serial::Parity parity,
                         Serial::StopBits stopBits)
{
    // Only zero and negative rates are refused here. A positive rate without a code goes on with
    // speed B0.
    if (baudRate <= 0)
        return false;
    const speed_t speed = speedConstant(baudRate);

    // Every value is checked before t or a copy of it is touched, so any refusal leaves t as it
    // was.
    tcflag_t size = 0;
    switch (dataBits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return false;
    }

    tcflag_t parityBits = 0;
    switch (parity) {
    case Serial::NoParity: break;
    case Serial::OddParity: parityBits = PARENB | PARODD; break;
    case Serial::EvenParity: parityBits = PARENB; break;
    // CMSPAR makes the parity bit fixed, and PARODD picks mark rather than space. parityOf() reads
    // the same pair back.
    case Serial::MarkParity: parityBits = PARENB | CMSPAR | PARODD; break;
    case Serial::SpaceParity: parityBits = PARENB | CMSPAR; break;
    default: return false;
    }

    tcflag_t stopBit = 0;
    switch (stopBits) {
    case Serial::OneStopBit: break;
    case Serial::TwoStopBits: stopBit = CSTOPB; break;
    // Example: 8 data bits with OneAndHalfStopBits returns false. stopBitsOf() would read CSTOPB
    // back as two stop bits there.
    case Serial::OneAndHalfStopBits:
        // Common UARTs send one and a half stop bits for CSTOPB with 5 data bits.
        if (dataBits != 5)
            return false;
        stopBit = CSTOPB;
        break;
    default: return false;
    }

    // The changes go to the copy n: if cfsetispeed or cfsetospeed fails, t keeps its old speed and
    // flags.
    termios n = t;
    // A rate without a standard code is set by setLineSpeed() (BOTHER).
    if (speed != B0 && (cfsetispeed(&n, speed) != 0 || cfsetospeed(&n, speed) != 0))
        return false;
    // This runs after the speeds are set and before the framing bits. It leaves parity checking
    // (INPCK) as the caller had it.
    makeRaw(n);
    // The old framing bits are cleared first. Otherwise a previous CS8 ORed with a wanted CS7
    // would still read as CS8.
    n.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    n.c_cflag |= size | parityBits | stopBit;
    t = n;
    return true;
}

// Each of the six signals sets its own TIOCM bit. A set with none of them gives 0.
int modemBits(Serial::PinoutSignals lines)
{
    int bits = 0;
    if (lines & Serial::DataTerminalReadySignal) bits |= TIOCM_DTR;
    if (lines & Serial::RequestToSendSignal) bits |= TIOCM_RTS;
    if (lines & Serial::ClearToSendSignal) bits |= TIOCM_CTS;
    if (lines & Serial::DataSetReadySignal) bits |= TIOCM_DSR;
    if (lines & Serial::DataCarrierDetectSignal) bits |= TIOCM_CD;
    if (lines & Serial::RingIndicatorSignal) bits |= TIOCM_RI;
    return bits;
}

// Only the six TIOCM bits are read; any other bit in the argument is dropped.
Serial::PinoutSignals pinoutSignals(int bits)
{
    Serial::PinoutSignals lines;
    if (bits & TIOCM_DTR) lines |= Serial::DataTerminalReadySignal;
    if (bits & TIOCM_RTS) lines |= Serial::RequestToSendSignal;
    if (bits & TIOCM_CTS) lines |= Serial::ClearToSendSignal;
    if (bits & TIOCM_DSR) lines |= Serial::DataSetReadySignal;
    if (bits & TIOCM_CD) lines |= Serial::DataCarrierDetectSignal;
    if (bits & TIOCM_RI) lines |= Serial::RingIndicatorSignal;
    return lines;
}

int dataBitsOf(const termios &t)
{
    // Any CSIZE value other than CS5, CS6 or CS7 reads as 8 bits.
    switch (t.c_cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
    }
}

Serial::Parity parityOf(const termios &t)
{
    if (!(t.c_cflag & PARENB))
        return Serial::NoParity;
    if (t.c_cflag & CMSPAR)
        return (t.c_cflag & PARODD) ? Serial::MarkParity : Serial::SpaceParity;
    return (t.c_cflag & PARODD) ? Serial::OddParity : Serial::EvenParity;
}

Serial::StopBits stopBitsOf(const termios &t)
{
    if (!(t.c_cflag & CSTOPB))
        return Serial::OneStopBit;
    return (t.c_cflag & CSIZE) == CS5 ? Serial::OneAndHalfStopBits : Serial::TwoStopBits;
}

Serial::FlowControl flowControlOf(const termios &t)
{
    // CRTSCTS wins if it is set together with IXON and IXOFF. IXON without IXOFF reads as no flow
    // control.
    if (t.c_cflag & CRTSCTS)
        return Serial::HardwareFlowControl;
    if ((t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF))
        return Serial::SoftwareFlowControl;
    return Serial::NoFlowControl;
}

int settingsNotTaken(const termios &wanted, const termios &actual)
{
    // The lambda compares only the masked bits of one field, chosen by a pointer to member.
    // Example: wanted CS8 and actual CS7 differ under CSIZE, so DataBitsSetting is set.
    const auto differ = [&](tcflag_t termios::*field, tcflag_t bits) {
        return (wanted.*field & bits) != (actual.*field & bits);
    };
    int notTaken = 0;
    if (differ(&termios::c_cflag, CSIZE))
        notTaken |= DataBitsSetting;
    // Without PARENB the parity kind bits mean nothing.
    if (differ(&termios::c_cflag, PARENB)
        || ((wanted.c_cflag & PARENB) && differ(&termios::c_cflag, PARODD | CMSPAR)))
        notTaken |= ParitySetting;
    if (differ(&termios::c_cflag, CSTOPB))
        notTaken |= StopBitsSetting;
    // IXANY is compared too. A driver that keeps IXANY counts as not taking the flow control,
    // though flowControlOf() ignores that bit.
    if (differ(&termios::c_cflag, CRTSCTS) || differ(&termios::c_iflag, IXON | IXOFF | IXANY))
        notTaken |= FlowControlSetting;
    // The flags are ORed together. Example: refused parity and stop bits give 0x2 | 0x4 = 6.
    return notTaken;
}

} // namespace ka
