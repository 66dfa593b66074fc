/*
 * Defines the process-wide pointers, each null from static initialisation until an object is
 * stored.
 */
#include "app/access_points.h"

namespace ostrel {

std::atomic<DeviceRegistry*> g_registry{nullptr};
std::atomic<LogViewLink*> g_logView{nullptr};
std::atomic<CDataList*> g_rxDataList{nullptr};
std::atomic<CDataList*> g_txDataList{nullptr};
std::atomic<CQmCommPort*> g_commPort{nullptr};

}  // namespace ostrel
