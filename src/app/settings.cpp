// Placeholder until the reader lands.
#include "app/settings.h"

namespace ostrel {

SettingsData SettingsData::Parse(std::string_view) { return {}; }
SettingsData SettingsData::Load(const std::string&) { return {}; }
std::u16string SettingsData::Value(std::u16string_view, std::u16string_view) const { return {}; }
int SettingsData::Section(std::u16string_view, std::vector<std::u16string>& k, std::vector<std::u16string>& v) const {
    k.clear();
    v.clear();
    return 0;
}
bool SettingsData::HasSection(std::u16string_view) const { return false; }
std::u16string ReadSettingValue(std::u16string_view, std::u16string_view) { return {}; }
int ReadSettingSection(std::u16string_view, std::vector<std::u16string>& k, std::vector<std::u16string>& v) {
    k.clear();
    v.clear();
    return 0;
}
bool HasSettingSection(std::u16string_view) { return false; }
std::int64_t LeadingInt(std::u16string_view) { return 0; }
std::uint64_t LeadingHexU64(std::u16string_view) { return 0; }
double LeadingDouble(std::u16string_view) { return 0; }
bool MatchDoubles(std::u16string_view, int, double*) { return false; }
bool MatchInts(std::u16string_view, int, long long*) { return false; }

}  // namespace ostrel
