/*
 * Controls a serial line by ioctl calls on a descriptor the caller owns; nothing here opens or
 * closes it. ConfigureSerialLine reads the present state, edits it and writes it back, so flags it
 * does not name keep their values, and it reports the step that failed.
 */
#include "transport/serial_line.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace ostrel {

SerialLineResult ConfigureSerialLine(int fd, int baud) {
    SerialLineResult r;
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) {
        r.failed = SerialLineStep::kReadState;
        r.error = errno;
        return r;
    }
    if (baud <= 0) {
        r.failed = SerialLineStep::kBuildState;
        r.error = EINVAL;
        return r;
    }
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                          IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // The output rate bits (CBAUD) and the input rate bits (shifted by IBSHIFT) must be empty
    // before BOTHER goes in. BOTHER makes the kernel take the rates from c_ispeed and c_ospeed.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= static_cast<tcflag_t>(CS8 | CLOCAL | CREAD | BOTHER | (BOTHER << IBSHIFT));
    tio.c_ispeed = static_cast<speed_t>(baud);
    tio.c_ospeed = static_cast<speed_t>(baud);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::ioctl(fd, TCSETS2, &tio) != 0) {
        r.failed = SerialLineStep::kWriteState;
        r.error = errno;
    }
    return r;
}

bool RaiseSerialRts(int fd) {
    int bits = TIOCM_RTS;
    return ::ioctl(fd, TIOCMBIS, &bits) == 0;
}

void FlushSerialOutput(int fd) { (void)::ioctl(fd, TCFLSH, TCOFLUSH); }

void FlushSerialBoth(int fd) { (void)::ioctl(fd, TCFLSH, TCIOFLUSH); }

int SerialLineRate(int fd) {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return -1;
    return static_cast<int>(tio.c_ospeed);
}

}  // namespace ostrel
