// The document's devices: creation order plus one ordered map per kind, under one lock.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "devices/device.h"

namespace ostrel {

class DeviceRegistry {
public:
    DeviceRegistry() = default;
    ~DeviceRegistry();
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

    // Guards the sequence, both maps and every device field outside the tag rings.
    std::mutex& lock() const { return lock_; }

    // Caller holds lock(). Search by the full id; with `create`, construct and append.
    QmAnchor* LookupAnchor(DeviceId id, bool create);
    QmTag* LookupTag(DeviceId id, bool create);
    // Caller holds lock(). Traffic lookups by a short (16-bit) id, in constant time: the same
    // result as LookupAnchor(shortId, false) / LookupTag(shortId, false).
    QmAnchor* FindAnchorShort(std::uint16_t shortId) const { return shortAnchors_[shortId]; }
    QmTag* FindTagShort(std::uint16_t shortId) const { return shortTags_[shortId]; }

    // Caller holds lock() while walking.
    const std::vector<std::unique_ptr<QmDev>>& devices() const { return devices_; }
    const std::map<DeviceId, QmAnchor*>& anchors() const { return anchors_; }
    const std::map<DeviceId, QmTag*>& tags() const { return tags_; }

    // Deletes every device (takes the lock itself).
    void Teardown();

private:
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<QmDev>> devices_;
    std::map<DeviceId, QmAnchor*> anchors_;
    std::map<DeviceId, QmTag*> tags_;
    // Devices whose full id is below 0x10000, indexed by that id (the only ones traffic reaches).
    std::unique_ptr<QmAnchor*[]> shortAnchors_{new QmAnchor*[0x10000]()};
    std::unique_ptr<QmTag*[]> shortTags_{new QmTag*[0x10000]()};
};

// Fills the registry from the settings file's device sections (takes the lock itself).
// Defined with the settings reader.
void LoadDeviceSettings(DeviceRegistry& registry);

// "a.b.c.d" with exactly four unsigned decimal numbers (values above 255 not rejected) as a
// network-order address (first number in the lowest byte); 0 for any other text.
std::uint32_t ParseDottedIpv4(std::u16string_view text);

}  // namespace ostrel
