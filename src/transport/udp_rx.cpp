// Placeholder until the receiver lands.
#include "transport/udp_rx.h"

namespace ostrel {

CUdpRx::CUdpRx() = default;
CUdpRx::~CUdpRx() { Stop(); }
bool CUdpRx::Start(std::int64_t) { return false; }
void CUdpRx::Stop() {}
void CUdpRx::Worker(int) {}

}  // namespace ostrel
