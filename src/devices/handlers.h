// What each routed frame does to the registry. Every handler takes the registry lock for its
// whole work; lookups use the low 16 bits of the frame's identifier and never create.
#pragma once
#include <cstdint>
#include <string_view>

#include "devices/registry.h"

namespace ostrel {

void HandleTof(DeviceRegistry& reg, DeviceId tagId, DeviceId anchorId, std::uint16_t rangeCm,
               std::uint16_t sequence, std::int32_t quality, std::uint32_t stamp);
void HandleToa(DeviceRegistry& reg, DeviceId tagId, DeviceId anchorId, std::uint16_t sequence,
               std::int32_t quality, double toa, std::uint32_t stamp);
void HandleSync(DeviceRegistry& reg, DeviceId masterId, DeviceId slaveId, std::uint32_t stamp);
void HandleTagControl(DeviceRegistry& reg, DeviceId tagId, std::u16string_view origin, std::uint32_t stamp);
void HandleReg(DeviceRegistry& reg, DeviceId anchorId, std::uint8_t mode, std::uint8_t type,
               std::uint16_t syncInterval, std::u16string_view origin, std::uint32_t stamp);
void HandlePosition(DeviceRegistry& reg, DeviceId id, float x, float y, float z, float azimuth,
                    std::uint16_t sequence, std::uint32_t stamp);
void HandleAnchorInfo(DeviceRegistry& reg, DeviceId anchorId, std::uint8_t mode, std::uint8_t type,
                      std::uint16_t syncInterval, std::uint32_t stamp);
void HandleHeartbeat(DeviceRegistry& reg, DeviceId anchorId, std::uint16_t sequence, std::uint16_t status,
                     std::u16string_view origin, std::uint32_t stamp);
void HandleDiscovery(DeviceRegistry& reg, DeviceId anchorId, std::uint16_t port, std::uint32_t ip,
                     std::uint32_t stamp);

// Dotted text of a network-order address, first byte in memory first.
std::u16string DottedIpv4Text(std::uint32_t networkOrder);

}  // namespace ostrel
