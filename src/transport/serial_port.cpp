// Placeholder until the serial transport lands.
#include "transport/serial_port.h"

namespace ostrel {

void CCommRxTxB::Feed(const std::uint8_t*, int) {}
void CCommRxTxB::Reset() {}
CQmCommPort::CQmCommPort() = default;
CQmCommPort::~CQmCommPort() { Close(); }
bool CQmCommPort::Open(const std::string&, int, int) { return false; }
bool CQmCommPort::StartWorker() { return false; }
void CQmCommPort::Close() {}
bool CQmCommPort::Write(const std::uint8_t*, int) { return false; }
void CQmCommPort::Worker() {}
int SerialPortNumber(const std::string&) { return 0; }

}  // namespace ostrel
