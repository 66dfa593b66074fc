/*
 * Opens and closes the two receivers behind one object and offers the serial port to senders
 * through g_commPort. Both open methods refuse while opened() holds, which joins a flag kept here
 * with the live state of the receiver. The pointer is published after the serial worker has
 * started, and both a failed open and Stop() withdraw it before they close the port.
 */
#include "app/transport_control.h"

#include "app/access_points.h"
#include "app/clock.h"
#include "app/settings.h"
#include "records/event_text.h"
#include "records/record_queue.h"

namespace ostrel {

TransportKind ReadTransportKind() {
    return LeadingInt(ReadSettingValue(u"transfer", u"use")) == 1 ? kTransportUdp : kTransportSerial;
}

// Both receivers exist whatever the kind, so Stop() and the accessors can dereference them without
// a null check.
TransportControl::TransportControl(TransportKind kind)
    : kind_(kind), udp_(std::make_unique<CUdpRx>()), serial_(std::make_unique<CQmCommPort>()) {}

TransportControl::~TransportControl() { Stop(); }

bool TransportControl::opened() const {
    return (udpOpened_ && udp_->listening()) || (serialOpened_ && serial_->workerAlive());
}

bool TransportControl::serialLost() const { return serialOpened_ && !serial_->workerAlive(); }

bool TransportControl::OpenUdp(std::u16string_view portText) {
    if (opened()) return false;
    if (!udp_->Start(LeadingInt(portText))) return false;
    udpOpened_ = true;
    return true;
}

bool TransportControl::OpenSerial(const std::string& devicePath, int baud) {
    if (opened()) return false;
    const int n = SerialPortNumber(devicePath);
    if (baud == 0) baud = 115200;
    // A port lost earlier is closed (and its worker joined) by Open.
    serialOpened_ = false;
    CQmCommPort* const port = serial_.get();
    if (port->Open(devicePath, n, baud) && port->StartWorker()) {
        // The release store pairs with the acquire load in SendToTag.
        g_commPort.store(port, std::memory_order_release);
        serialOpened_ = true;
        PushEvent(ClockMs(), kEventSerialOpened, n);
        return true;
    }
    g_commPort.store(nullptr, std::memory_order_release);
    port->Close();  // an open device without a worker would only block the next attempt
    PushEvent(ClockMs(), kEventSerialOpenFailed, n);
    return false;
}

void TransportControl::Stop() {
    udp_->Stop();
    udpOpened_ = false;
    CQmCommPort* expected = serial_.get();
    // Clears the global while it still holds this object's port; a different pointer stays
    // untouched.
    g_commPort.compare_exchange_strong(expected, nullptr);
    serial_->Close();
    serialOpened_ = false;
}

}  // namespace ostrel
