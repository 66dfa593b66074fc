// The settings file: a Windows-style initialisation file, read only.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrel {

// A parsed initialisation file. Sections and keys match without regard to letter case
// (ASCII and Latin-1 letters); ';' starts a comment line; blanks around section names, keys
// and values are trimmed; lines before the first section are ignored; a section line needs
// its closing ']' (text after it is ignored), else the line is an entry. The first of
// duplicate keys wins, for single reads and for whole-section reads alike; a section that
// appears twice is one section, its later keys appended after the earlier ones (again the
// first of duplicates wins). One pair of matching quotes (" or ') around a value is removed
// when a single key is read. Text may be UTF-8 (with or without BOM), UTF-16LE/BE with BOM,
// or GB18030/GBK; bytes that fit none of them are read as Latin-1. CR, LF and NUL end lines.
class SettingsData {
public:
    static constexpr std::size_t kValueChars = 259;     // a single value, read by key
    static constexpr std::size_t kEntryChars = 259;     // one entry of a whole-section read
    static constexpr std::size_t kSectionChars = 65535; // entry texts with their separators

    SettingsData() = default;
    // Decodes and parses file bytes.
    static SettingsData Parse(std::string_view bytes);
    // Parses already decoded text.
    static SettingsData ParseText(std::u16string_view text);
    // Reads a file; a missing or unreadable file gives an empty SettingsData.
    static SettingsData Load(const std::string& path);

    // The value (at most 259 characters); empty when absent.
    std::u16string Value(std::u16string_view section, std::u16string_view key) const;
    // Entries of a section in file order; returns their number. Both lists are cleared
    // first. An entry without '=' gives the whole line as key and as value. Entry texts
    // ("key=value") are cut to 259 characters, and entries stop once their texts, each
    // with one separator, and a final terminator would exceed 65535 characters.
    int Section(std::u16string_view section, std::vector<std::u16string>& keys,
                std::vector<std::u16string>& values) const;
    // True when the section exists and holds at least one key.
    bool HasSection(std::u16string_view section) const;

private:
    struct Entry {
        std::u16string key;    // trimmed; the whole line when there is no '='
        std::u16string value;  // trimmed; empty when there is no '='
        bool hasEquals = true;
    };
    struct Sect {
        std::u16string name;
        std::vector<Entry> entries;
        std::unordered_map<std::u16string, std::size_t> index;  // folded key -> entry
    };
    const Sect* Find(std::u16string_view section) const;

    std::vector<Sect> sections_;
    std::unordered_map<std::u16string, std::size_t> sectionIndex_;  // folded name -> section
};

// Decodes file bytes to UTF-16 by the rules above.
std::u16string DecodeSettingsBytes(std::string_view bytes);

// The three reading primitives over SettingsFilePath() (the file is read on each call).
std::u16string ReadSettingValue(std::u16string_view section, std::u16string_view key);
int ReadSettingSection(std::u16string_view section, std::vector<std::u16string>& keys,
                       std::vector<std::u16string>& values);
bool HasSettingSection(std::u16string_view section);

// Windows-style number conversions of a leading number (leading blanks skipped, conversion
// stops at the first character that does not fit; no number gives 0; out-of-range values are
// clamped). Locale-independent. Only plain decimal numbers are read for doubles (no inf,
// nan or hexadecimal forms), so every result is finite.
std::int64_t LeadingInt(std::u16string_view text);       // like _wtoi, clamped to int32
std::uint64_t LeadingHexU64(std::u16string_view text);  // base 16, optional 0x prefix
double LeadingDouble(std::u16string_view text);         // like _wtof, clamped to +-DBL_MAX
// Exactly n decimal numbers separated by commas and nothing after them ("%lf,%lf,%lf%c"
// yielding exactly three conversions: blanks may precede each number, none may follow one).
// False leaves `out` unspecified.
bool MatchDoubles(std::u16string_view text, int n, double* out);
// Exactly n decimal integers separated by commas and nothing after them ("%d,%d,%d%c"),
// each clamped to the int32 range.
bool MatchInts(std::u16string_view text, int n, long long* out);

}  // namespace ostrel
