// Process-wide access points. Written on the user-interface thread only; every reader copies
// the pointer once and skips its work while it is null. The objects behind them outlive every
// thread that could still read them (shutdown stops the transports before releasing them).
#pragma once
#include <atomic>

namespace ostrel {

class DeviceRegistry;
class RecordQueue;
class CDataList;
class CQmCommPort;

// What the log list view offers to the rest of the console: the queues of its document.
struct LogViewLink {
    RecordQueue* traffic = nullptr;
    RecordQueue* events = nullptr;
    RecordQueue* samples = nullptr;
};

extern std::atomic<DeviceRegistry*> g_registry;
extern std::atomic<LogViewLink*> g_logView;
extern std::atomic<CDataList*> g_rxDataList;
extern std::atomic<CDataList*> g_txDataList;
extern std::atomic<CQmCommPort*> g_commPort;

}  // namespace ostrel
