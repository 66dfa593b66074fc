// Feeds arbitrary bytes to the settings reader, then reads every section and value it found
// and runs the number conversions over them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "app/paths.h"
#include "app/settings.h"
#include "devices/registry.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void Convert(std::u16string_view text) {
    (void)ostrel::LeadingInt(text);
    (void)ostrel::LeadingHexU64(text);
    double d = ostrel::LeadingDouble(text);
    Check(std::isfinite(d));
    double dv[3];
    if (ostrel::MatchDoubles(text, 3, dv))
        for (double x : dv) Check(std::isfinite(x));
    long long iv[3];
    if (ostrel::MatchInts(text, 3, iv))
        for (long long x : iv) Check(x >= INT32_MIN && x <= INT32_MAX);
    std::int64_t i = ostrel::LeadingInt(text);
    Check(i >= INT32_MIN && i <= INT32_MAX);
}

// A settings file of this process, written with each input for the device sections.
const std::string& FuzzSettingsPath() {
    static const std::string path = [] {
        char dir[] = "/tmp/ostrel-settings-fuzz-XXXXXX";
        Check(mkdtemp(dir) != nullptr);
        return std::string(dir) + "/ostrel.ini";
    }();
    return path;
}

// Applies the device sections of the input to an empty registry and checks what they set.
void LoadDevices(std::string_view bytes) {
    const std::string& path = FuzzSettingsPath();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    Check(f != nullptr);
    Check(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    std::fclose(f);
    ostrel::SetSettingsFilePath(path);
    // One registry for the whole run (its short-id tables are large), emptied for each input.
    static ostrel::DeviceRegistry registry;
    registry.Teardown();
    ostrel::LoadDeviceSettings(registry);
    std::lock_guard<std::mutex> g(registry.lock());
    for (const auto& [id, tag] : registry.tags()) {
        Check(tag->trackColour <= 0xFFFFFFu);
        Check(std::isfinite(tag->x) && std::isfinite(tag->y) && std::isfinite(tag->z));
    }
    for (const auto& [id, anchor] : registry.anchors()) {
        Check(std::isfinite(anchor->x) && std::isfinite(anchor->y) && std::isfinite(anchor->z));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ostrel::SettingsData d = ostrel::SettingsData::Parse(bytes);

    static const char16_t* const kSections[] = {u"transfer", u"anchorname", u"anchorpos", u"tagname",
                                                u"tagheight", u"tagip",     u"trackcolor", u"viewer",
                                                u"savefile", u""};
    std::vector<std::u16string> keys, values;
    for (const char16_t* s : kSections) {
        bool has = d.HasSection(s);
        int n = d.Section(s, keys, values);
        Check(n >= 0 && static_cast<std::size_t>(n) == keys.size() && keys.size() == values.size());
        Check(has == (n > 0));
        for (int k = 0; k < n; ++k) {
            Check(keys[k].size() <= ostrel::SettingsData::kEntryChars);
            Convert(keys[k]);
            Convert(values[k]);
            std::u16string v = d.Value(s, keys[k]);
            Check(v.size() <= ostrel::SettingsData::kValueChars);
            Convert(v);
        }
    }

    // Also treat the input as a section name and key of its own, and as a number text.
    std::u16string wide = ostrel::DecodeSettingsBytes(bytes);
    (void)d.Value(wide, wide);
    (void)d.HasSection(wide);
    if (wide.size() <= 4096) Convert(wide);

    // Each device entry creates a device (a tag with its socket and rings): keep inputs small.
    if (size <= 4096) LoadDevices(bytes);
    return 0;
}
