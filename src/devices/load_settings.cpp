// Fills the registry from the settings file's device sections.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "app/paths.h"
#include "app/settings.h"
#include "devices/registry.h"

namespace ostrel {
namespace {

constexpr std::uint16_t kDefaultDestPort = 44333;
constexpr std::uint32_t kDefaultTrackColour = 192;  // 0x0000C0, dark red
constexpr std::size_t kAddressChars = 127;

// A dotted address text as the socket library reads it (decimal, octal or hexadecimal parts,
// the short forms a, a.b, a.b.c, trailing blanks), in network order; 255.255.255.255 when the
// text is not an address. Characters outside ASCII have no single-byte form and read as '?'.
std::uint32_t AddressFromText(std::u16string_view text) {
    if (text.size() > kAddressChars) text = text.substr(0, kAddressChars);
    char narrow[kAddressChars + 1];
    std::size_t n = 0;
    for (char16_t c : text) {
        if (c == 0) break;
        narrow[n++] = c < 0x80 ? static_cast<char>(c) : '?';
    }
    narrow[n] = '\0';
    return static_cast<std::uint32_t>(inet_addr(narrow));
}

template <typename Fn>
void ForEachEntry(const SettingsData& settings, std::u16string_view section, std::vector<std::u16string>& keys,
                  std::vector<std::u16string>& values, Fn&& fn) {
    if (!settings.HasSection(section)) return;
    int count = settings.Section(section, keys, values);
    for (int i = 0; i < count; ++i) fn(LeadingHexU64(keys[i]), values[i]);
}

}  // namespace

void LoadDeviceSettings(DeviceRegistry& registry) {
    // The file is read and parsed once for all of its sections.
    const SettingsData settings = SettingsData::Load(SettingsFilePath());
    std::lock_guard<std::mutex> guard(registry.lock());

    std::u16string destText = settings.Value(u"transfer", u"destport");
    std::uint16_t destPort =
        destText.empty() ? kDefaultDestPort : static_cast<std::uint16_t>(LeadingInt(destText) & 0xFFFF);

    std::vector<std::u16string> keys, values;

    ForEachEntry(settings, u"anchorname", keys, values, [&](DeviceId id, const std::u16string& v) {
        if (QmAnchor* a = registry.LookupAnchor(id, true)) a->name = v;
    });
    ForEachEntry(settings, u"anchorpos", keys, values, [&](DeviceId id, const std::u16string& v) {
        QmAnchor* a = registry.LookupAnchor(id, true);
        double p[3];
        if (a != nullptr && MatchDoubles(v, 3, p)) {
            a->x = p[0];
            a->y = p[1];
            a->z = p[2];
        }
    });
    ForEachEntry(settings, u"tagname", keys, values, [&](DeviceId id, const std::u16string& v) {
        if (QmTag* t = registry.LookupTag(id, true)) t->name = v;
    });
    ForEachEntry(settings, u"tagheight", keys, values, [&](DeviceId id, const std::u16string& v) {
        if (QmTag* t = registry.LookupTag(id, true)) {
            t->x = 0;
            t->y = 0;
            t->z = LeadingDouble(v);
        }
    });
    ForEachEntry(settings, u"tagip", keys, values, [&](DeviceId id, const std::u16string& v) {
        if (QmTag* t = registry.LookupTag(id, true)) {
            t->ipAddress = AddressFromText(v);
            t->port = destPort;
        }
    });
    ForEachEntry(settings, u"trackcolor", keys, values, [&](DeviceId id, const std::u16string& v) {
        QmTag* t = registry.LookupTag(id, true);
        if (t == nullptr) return;
        t->trackColour = kDefaultTrackColour;
        long long c[3];
        if (MatchInts(v, 3, c) && c[0] >= 0 && c[0] <= 255 && c[1] >= 0 && c[1] <= 255 && c[2] >= 0 &&
            c[2] <= 255)
            t->trackColour = static_cast<std::uint32_t>(c[0] + c[1] * 256 + c[2] * 65536);
    });
}

}  // namespace ostrel
