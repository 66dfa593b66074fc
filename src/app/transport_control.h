// The console's one transport, chosen at start-up, and the open algorithm shared by the
// window's open button and the headless console. All members are called from one thread
// (the user-interface thread, or the headless console's main thread).
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "transport/serial_port.h"
#include "transport/udp_rx.h"

namespace ostrel {

enum TransportKind : int { kTransportUdp = 1, kTransportSerial = 2 };

// From the settings file: transfer/use == 1 selects UDP, anything else the serial port.
TransportKind ReadTransportKind();

class TransportControl {
public:
    explicit TransportControl(TransportKind kind);
    ~TransportControl();  // Stop()

    TransportKind kind() const { return kind_; }
    // A transport is open and receiving. For UDP it stays true once opened (until Stop).
    // For the serial port it becomes false again by itself when the device disappears or
    // hangs up (event -14): the open control should then be offered again, and OpenSerial
    // may be called once more (with the same or another device).
    bool opened() const;
    // The serial port that was opened went away (see opened()); false before any open and
    // after a new successful open.
    bool serialLost() const;

    // UDP open: the port text's leading decimal number (no digits: 0; ports outside
    // 1..65535 are refused). Events 5 / -8. Does nothing (returns false, no event) while a
    // transport is opened. True when it opened now.
    bool OpenUdp(std::u16string_view portText);
    // Serial open: device path and baud (0: 115200); the port number shown in the events is
    // SerialPortNumber(devicePath). Events -2, -5..-7, then 1 or -1; publishes g_commPort once
    // the worker runs, clears it when the open fails. Does nothing (returns false, no event)
    // while a transport is opened. True when it opened now.
    bool OpenSerial(const std::string& devicePath, int baud);

    // Stops the UDP receiver (no delivery runs afterwards) or ends the serial worker and
    // clears g_commPort. Called at shutdown before lists and registry are released; after
    // it, opened() is false.
    void Stop();

    CUdpRx& udp() { return *udp_; }
    CQmCommPort& serial() { return *serial_; }

private:
    TransportKind kind_;
    bool udpOpened_ = false;
    bool serialOpened_ = false;
    std::unique_ptr<CUdpRx> udp_;
    std::unique_ptr<CQmCommPort> serial_;
};

}  // namespace ostrel
