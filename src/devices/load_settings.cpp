// Placeholder until the device sections are read.
#include "devices/registry.h"

namespace ostrel {

void LoadDeviceSettings(DeviceRegistry&) {}

}  // namespace ostrel
