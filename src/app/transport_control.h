// The console's one transport, chosen at start-up, and the open algorithm shared by the
// window's open button and the headless console.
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
    bool opened() const { return opened_; }

    // UDP open: the port text's leading decimal number (no digits: 0). Events 5 / -8.
    // Does nothing once a transport is opened. True when it opened now.
    bool OpenUdp(std::u16string_view portText);
    // Serial open: device path and baud (0: 115200). Events -2..-7, then 1 or -1; publishes
    // g_commPort once the worker runs, clears it when the open fails. Does nothing once opened.
    bool OpenSerial(const std::string& devicePath, int baud);

    // Stops the UDP receiver (no delivery runs afterwards) or ends the serial worker and
    // clears g_commPort. Called at shutdown before lists and registry are released.
    void Stop();

    CUdpRx& udp() { return *udp_; }
    CQmCommPort& serial() { return *serial_; }

private:
    TransportKind kind_;
    bool opened_ = false;
    std::unique_ptr<CUdpRx> udp_;
    std::unique_ptr<CQmCommPort> serial_;
};

}  // namespace ostrel
