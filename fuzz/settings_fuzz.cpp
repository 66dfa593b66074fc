// Feeds arbitrary bytes to the settings reader, then reads every section and value it found
// and runs the number conversions over them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"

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
    return 0;
}
