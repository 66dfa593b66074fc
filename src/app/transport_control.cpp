// Placeholder until the transports land.
#include "app/transport_control.h"

namespace ostrel {

TransportKind ReadTransportKind() { return kTransportUdp; }
TransportControl::TransportControl(TransportKind kind)
    : kind_(kind), udp_(std::make_unique<CUdpRx>()), serial_(std::make_unique<CQmCommPort>()) {}
TransportControl::~TransportControl() { Stop(); }
bool TransportControl::OpenUdp(std::u16string_view) { return false; }
bool TransportControl::OpenSerial(const std::string&, int) { return false; }
void TransportControl::Stop() {}

}  // namespace ostrel
