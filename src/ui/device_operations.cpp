#include "ui/device_operations.h"

#include "ui/dialog_units.h"

namespace ostrel {

DeviceOperationsGroup::DeviceOperationsGroup(QWidget* parent) : QGroupBox(QStringLiteral("设备操作"), parent) {}

void DeviceOperationsGroup::layoutControls(const DialogUnits& du) { setGeometry(du.rect(7, 30, 186, 103)); }

void DeviceOperationsGroup::fill(DeviceRegistry&) {}

}  // namespace ostrel
