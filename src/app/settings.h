// The settings file: a Windows-style initialisation file, read only.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// A parsed initialisation file. Sections and keys match without regard to letter case;
// ';' starts a comment line; blanks around keys and values are trimmed; the first of
// duplicate keys (and of duplicate sections' keys) wins; one pair of matching quotes around
// a value is removed when a single key is read. Text may be UTF-8 (with or without BOM),
// UTF-16LE/BE with BOM, or GB18030/GBK.
class SettingsData {
public:
    SettingsData() = default;
    // Decodes and parses file bytes.
    static SettingsData Parse(std::string_view bytes);
    // Reads a file; a missing or unreadable file gives an empty SettingsData.
    static SettingsData Load(const std::string& path);

    // The value (at most 259 characters); empty when absent.
    std::u16string Value(std::u16string_view section, std::u16string_view key) const;
    // Entries of a section in file order; returns their number.
    int Section(std::u16string_view section, std::vector<std::u16string>& keys,
                std::vector<std::u16string>& values) const;
    // True when the section exists and holds at least one key.
    bool HasSection(std::u16string_view section) const;

private:
    struct Entry {
        std::u16string key;
        std::u16string value;
        std::u16string line;  // whole (trimmed) line, for entries without '='
        bool hasEquals = true;
    };
    struct Sect {
        std::u16string name;
        std::vector<Entry> entries;
    };
    std::vector<Sect> sections_;
};

// The three reading primitives over SettingsFilePath() (the file is read on each call).
std::u16string ReadSettingValue(std::u16string_view section, std::u16string_view key);
int ReadSettingSection(std::u16string_view section, std::vector<std::u16string>& keys,
                       std::vector<std::u16string>& values);
bool HasSettingSection(std::u16string_view section);

// Windows-style number conversions of a leading number (leading blanks skipped, conversion
// stops at the first character that does not fit; no number gives 0; out-of-range values are
// clamped). Locale-independent.
std::int64_t LeadingInt(std::u16string_view text);       // like _wtoi, clamped to int32
std::uint64_t LeadingHexU64(std::u16string_view text);  // base 16, optional 0x prefix
double LeadingDouble(std::u16string_view text);         // like _wtof
// Exactly n decimal numbers separated by commas and nothing after them ("%lf,%lf,%lf%c"
// yielding exactly three conversions). False leaves `out` unspecified.
bool MatchDoubles(std::u16string_view text, int n, double* out);
// Exactly n decimal integers separated by commas and nothing after them ("%d,%d,%d%c").
bool MatchInts(std::u16string_view text, int n, long long* out);

}  // namespace ostrel
