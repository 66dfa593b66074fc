// One-shot write of a frame to a serial device: raw 8N1 at any baud rate, RTS on.
#include "serial_raw.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transport/serial_line.h"

namespace qmsend {

bool WriteSerialFrame(const std::string& device, int baud, const std::uint8_t* bytes, int count, std::string& error) {
    // Non-blocking open: a port without carrier would otherwise hold open() until one appears
    // (CLOCAL is not set yet). Blocking again below, once the line is local.
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + device + ": " + std::strerror(errno);
        return false;
    }
    const ostrel::SerialLineResult line = ostrel::ConfigureSerialLine(fd, baud);
    if (line.failed != ostrel::SerialLineStep::kNone) {
        error = line.failed == ostrel::SerialLineStep::kReadState
                    ? device + " is not a serial device: " + std::strerror(line.error)
                    : "cannot configure " + device + " for " + std::to_string(baud) +
                          " baud: " + std::strerror(line.error);
        close(fd);
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = "cannot configure " + device + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    (void)ostrel::RaiseSerialRts(fd);  // pseudo-terminals have no modem lines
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
