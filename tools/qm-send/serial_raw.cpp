// One-shot write of a frame to a serial device: raw 8N1 at any baud rate (termios2), RTS on.
#include "serial_raw.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qmsend {

bool WriteSerialFrame(const std::string& device, int baud, const std::uint8_t* bytes, int count, std::string& error) {
    // Non-blocking open: a port without carrier would otherwise hold open() until one appears
    // (CLOCAL is not set yet). Blocking again below, once the line is local.
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + device + ": " + std::strerror(errno);
        return false;
    }
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        error = device + " is not a serial device: " + std::strerror(errno);
        close(fd);
        return false;
    }
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag = CS8 | CREAD | CLOCAL | BOTHER;
    tio.c_ispeed = static_cast<speed_t>(baud);
    tio.c_ospeed = static_cast<speed_t>(baud);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &tio) != 0) {
        error = "cannot configure " + device + " for " + std::to_string(baud) + " baud: " + std::strerror(errno);
        close(fd);
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = "cannot configure " + device + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    int rts = TIOCM_RTS;
    (void)ioctl(fd, TIOCMBIS, &rts);  // pseudo-terminals have no modem lines
    int written = 0;
    while (written < count) {
        ssize_t n = write(fd, bytes + written, static_cast<std::size_t>(count - written));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = "write to " + device + " failed: " + std::strerror(errno);
            close(fd);
            return false;
        }
        written += static_cast<int>(n);
    }
    (void)ioctl(fd, TCSBRK, 1);  // wait until the bytes have left (tcdrain)
    close(fd);
    return true;
}

}  // namespace qmsend
