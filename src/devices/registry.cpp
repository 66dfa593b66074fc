/*
 * Keeps each device in one owning list and finds it through plain pointers, held in an ordered map
 * by full id and, for small ids, in a flat table as well. A creating lookup fills these together,
 * and Teardown, also run by the destructor, empties them together under the lock.
 */
#include "devices/registry.h"

namespace ostrel {

DeviceRegistry::~DeviceRegistry() { Teardown(); }

QmAnchor* DeviceRegistry::LookupAnchor(DeviceId id, bool create) {
    auto it = anchors_.find(id);
    if (it != anchors_.end()) return it->second;
    if (!create) return nullptr;
    auto dev = std::make_unique<QmAnchor>(id);
    QmAnchor* raw = dev.get();
    devices_.push_back(std::move(dev));
    anchors_.emplace(id, raw);
    // An id such as 0x12345 gets no slot, so a 16-bit lookup of 0x2345 does not return it.
    if (id < 0x10000) shortAnchors_[id] = raw;
    return raw;
}

QmTag* DeviceRegistry::LookupTag(DeviceId id, bool create) {
    auto it = tags_.find(id);
    if (it != tags_.end()) return it->second;
    if (!create) return nullptr;
    auto dev = std::make_unique<QmTag>(id);
    QmTag* raw = dev.get();
    devices_.push_back(std::move(dev));
    tags_.emplace(id, raw);
    if (id < 0x10000) shortTags_[id] = raw;
    return raw;
}

void DeviceRegistry::Teardown() {
    std::lock_guard<std::mutex> g(lock_);
    // Clears only the slots in use, found through the maps, so it must run before the maps are
    // emptied.
    for (auto& [id, a] : anchors_)
        if (id < 0x10000) shortAnchors_[id] = nullptr;
    for (auto& [id, t] : tags_)
        if (id < 0x10000) shortTags_[id] = nullptr;
    anchors_.clear();
    tags_.clear();
    devices_.clear();
}

std::uint32_t ParseDottedIpv4(std::u16string_view text) {
    std::uint32_t parts[4];
    std::size_t i = 0;
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            if (i >= text.size() || text[i] != u'.') return 0;
            ++i;
        }
        if (i >= text.size() || text[i] < u'0' || text[i] > u'9') return 0;
        std::uint64_t v = 0;
        while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
            v = v * 10 + static_cast<std::uint64_t>(text[i] - u'0');
            // Testing after each digit keeps v from wrapping on a long run of digits.
            if (v > 0xFFFFFFFFull) return 0;
            ++i;
        }
        parts[k] = static_cast<std::uint32_t>(v);
    }
    if (i != text.size()) return 0;
    return (parts[3] << 24) | (parts[2] << 16) | (parts[1] << 8) | parts[0];
}

}  // namespace ostrel
