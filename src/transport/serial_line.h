// Line configuration of a serial device through the kernel's termios2 interface (any rate).
// Kept apart from serial_port.cpp: the kernel's termios structures clash with <termios.h>.
#pragma once

namespace ostrel {

// Steps of the line configuration, in the order they run.
enum class SerialLineStep : int {
    kNone = 0,       // all done
    kReadState,      // reading the current line state failed
    kBuildState,     // the requested rate cannot be expressed (not a positive rate)
    kWriteState,     // the device refused the new line state
};

struct SerialLineResult {
    SerialLineStep failed = SerialLineStep::kNone;
    int error = 0;  // errno of the failed step
};

// Raw mode (no echo, no line editing, no signals, no translation), 8 data bits, no parity,
// 1 stop bit, receiver on, modem control lines ignored, no hardware or software flow
// control, reads return at once; input and output speed `baud` (any rate).
SerialLineResult ConfigureSerialLine(int fd, int baud);

// Holds RTS on. False (errno set) where the device has no modem lines (pseudo-terminals).
bool RaiseSerialRts(int fd);

// Discards output not yet transmitted; received bytes stay.
void FlushSerialOutput(int fd);
// Discards both directions (used once, right after opening).
void FlushSerialBoth(int fd);

// The line's output rate as the device reports it, or -1.
int SerialLineRate(int fd);

}  // namespace ostrel
