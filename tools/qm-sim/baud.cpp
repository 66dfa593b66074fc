// Arbitrary serial rates through termios2. Kept apart: <asm/termbits.h> clashes with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace qmsim {

bool SetSerialBaud(int fd, int baud) {
    struct termios2 tio;
    if (ioctl(fd, TCGETS2, &tio) != 0) return false;
    tio.c_cflag &= ~CBAUD;
    tio.c_cflag |= BOTHER;
    tio.c_cflag &= ~(CBAUD << IBSHIFT);
    tio.c_cflag |= BOTHER << IBSHIFT;
    tio.c_ispeed = static_cast<unsigned>(baud);
    tio.c_ospeed = static_cast<unsigned>(baud);
    return ioctl(fd, TCSETS2, &tio) == 0;
}

}  // namespace qmsim
