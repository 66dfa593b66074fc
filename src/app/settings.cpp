/*
 * Turns a settings file into lookups in stages: raw bytes, UTF-16 text, then a line parser that
 * fills ordered entries plus an index of case-folded names. An unreadable file, an unknown section
 * and an unknown key all give empty results, so a caller cannot tell them apart. The Read and Has
 * functions keep no cache and load the file on each call. Number parsing is separate and works on
 * text already fetched; the decimal scanners advance an index only on success, which lets the
 * Leading functions ignore a tail and the Match functions refuse one.
 */
#include "app/settings.h"

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cstdio>
#include <limits>

#include <iconv.h>

#include "app/paths.h"
#include "app/text.h"

namespace ostrel {
namespace {

// Files beyond this size are read only up to it (a settings file is a few kilobytes).
constexpr std::size_t kMaxFileBytes = 64u << 20;

// A zero character ends a line too. The pair "\r\n" yields one extra empty line, which the parser
// skips.
bool IsLineEnd(char16_t c) { return c == u'\r' || c == u'\n' || c == 0; }

// Blanks trimmed around section names, keys and values.
bool IsBlank(char16_t c) {
    // Besides ASCII blanks this takes the byte order mark and the ideographic space, so neither
    // can become part of a name.
    return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f' || c == 0xFEFF || c == 0x3000;
}

// Blanks that number conversions skip (the C library's isspace set).
bool IsNumberBlank(char16_t c) {
    // Unlike IsBlank, this accepts line ends but not 0xFEFF or 0x3000.
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

std::u16string_view Trim(std::u16string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

char16_t FoldCase(char16_t c) {
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 0x20);
    // Latin-1 capitals also sit 0x20 below their small letters; 0xD7 is the multiplication sign
    // and has no case. Other characters compare exactly.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 0x20);
    return c;
}

std::u16string Fold(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) c = FoldCase(c);
    return out;
}

std::u16string Latin1ToUtf16(std::string_view b) {
    std::u16string out;
    out.reserve(b.size());
    // Going through unsigned char prevents sign extension: byte 0xE9 must become 0x00E9, not
    // 0xFFE9. This conversion cannot fail, which makes it usable as the fallback.
    for (char c : b) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return out;
}

std::u16string Utf16Bytes(std::string_view b, bool bigEndian) {
    std::u16string out;
    out.reserve(b.size() / 2);
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        unsigned lo = static_cast<unsigned char>(b[i]);
        unsigned hi = static_cast<unsigned char>(b[i + 1]);
        if (bigEndian) std::swap(lo, hi);
        out.push_back(static_cast<char16_t>(lo | (hi << 8)));
    }
    return out;  // an odd last byte is dropped
}

// GB18030 (a superset of GBK) through iconv; any undecodable sequence makes the whole text
// Latin-1, as does a missing converter.
std::u16string Gb18030ToUtf16(std::string_view b) {
    iconv_t cd = iconv_open("UTF-16LE", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1)) return Latin1ToUtf16(b);
    std::u16string out;
    out.reserve(b.size());
    char* in = const_cast<char*>(b.data());
    std::size_t inLeft = b.size();
    char buf[8192];
    bool failed = false;
    while (inLeft > 0) {
        char* o = buf;
        std::size_t oLeft = sizeof buf;
        std::size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
        // Saved at once, because the appends below may allocate and change errno.
        int err = errno;
        std::size_t produced = static_cast<std::size_t>(o - buf);
        // Units converted before an error are kept, since iconv has already moved its input
        // pointer past them.
        for (std::size_t i = 0; i + 1 < produced; i += 2) {
            unsigned lo = static_cast<unsigned char>(buf[i]);
            unsigned hi = static_cast<unsigned char>(buf[i + 1]);
            out.push_back(static_cast<char16_t>(lo | (hi << 8)));
        }
        if (r == static_cast<std::size_t>(-1)) {
            // E2BIG only means that buf is full, so the loop goes on with the remaining input.
            // Requiring some output keeps it from spinning without progress. Other errors,
            // including a sequence cut off at the end of the input, select the fallback.
            if (err == E2BIG && produced > 0) continue;
            failed = true;
            break;
        }
    }
    iconv_close(cd);
    if (failed) return Latin1ToUtf16(b);
    return out;
}

// A plain decimal number at t[i] (blanks already skipped): [sign] digits [. digits] or
// [sign] . digits, then an optional exponent taken only when it has a digit. On success
// advances i past it. Out-of-range magnitudes become +-DBL_MAX or +-0.
bool ScanDouble(std::u16string_view t, std::size_t& i, double& out) {
    std::size_t p = i;
    bool negative = false;
    if (p < t.size() && (t[p] == u'+' || t[p] == u'-')) {
        negative = t[p] == u'-';
        ++p;
    }
    std::size_t intStart = p;
    while (p < t.size() && IsDigit(t[p])) ++p;
    std::size_t intEnd = p;
    std::size_t fracStart = p, fracEnd = p;
    if (p < t.size() && t[p] == u'.') {
        fracStart = ++p;
        while (p < t.size() && IsDigit(t[p])) ++p;
        fracEnd = p;
    }
    if (intEnd == intStart && fracEnd == fracStart) return false;  // no digit, or "." alone
    std::int64_t exponent = 0;
    if (p < t.size() && (t[p] == u'e' || t[p] == u'E')) {
        // The exponent is scanned with its own index, and p moves only if a digit follows. For
        // "2e" or "2e+" the number is 2 and the scan stops at the 'e'.
        std::size_t q = p + 1;
        bool expNegative = false;
        if (q < t.size() && (t[q] == u'+' || t[q] == u'-')) {
            expNegative = t[q] == u'-';
            ++q;
        }
        if (q < t.size() && IsDigit(t[q])) {
            while (q < t.size() && IsDigit(t[q])) {
                // Growth stops at nine digits, so the exponent cannot overflow, yet it stays far
                // outside the range of a double. Further digits are still consumed.
                if (exponent < 100000000) exponent = exponent * 10 + (t[q] - u'0');
                ++q;
            }
            if (expNegative) exponent = -exponent;
            p = q;
        }
    }
    // Leading zeros of the integer part carry nothing; drop them to keep the copy short.
    while (intStart < intEnd && t[intStart] == u'0') ++intStart;
    std::string narrow;
    narrow.reserve((intEnd - intStart) + (fracEnd - fracStart) + 16);
    // Supplies the integer digit when there is none left: ".5" is converted as "0.5".
    if (intStart == intEnd) narrow.push_back('0');
    for (std::size_t k = intStart; k < intEnd; ++k) narrow.push_back(static_cast<char>(t[k]));
    if (fracEnd > fracStart) {
        narrow.push_back('.');
        for (std::size_t k = fracStart; k < fracEnd; ++k) narrow.push_back(static_cast<char>(t[k]));
    }
    if (exponent != 0) {
        char tmp[24];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, exponent);
        narrow.push_back('e');
        narrow.append(tmp, r.ptr);
    }
    double v = 0;
    // from_chars ignores the locale, so the decimal point is '.' everywhere.
    auto res = std::from_chars(narrow.data(), narrow.data() + narrow.size(), v, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
        // Decimal exponent of the leading significant digit decides overflow or underflow.
        std::int64_t lead;
        if (intEnd > intStart) {
            lead = static_cast<std::int64_t>(intEnd - intStart) - 1;
        } else {
            std::size_t k = fracStart;
            while (k < fracEnd && t[k] == u'0') ++k;
            lead = -static_cast<std::int64_t>(k - fracStart) - 1;
        }
        // from_chars leaves v unchanged when out of range, so the direction is worked out here.
        // "1e400" has lead 0, the sum is 400 and the result DBL_MAX. "0.001e-400" has lead -3, the
        // sum is -403 and the result 0.
        v = lead + exponent > 0 ? DBL_MAX : 0.0;
    } else if (res.ec != std::errc()) {
        v = 0;
    }
    out = negative ? -v : v;
    i = p;
    return true;
}

// [sign] digits at t[i] (blanks already skipped), clamped to int32.
bool ScanInt(std::u16string_view t, std::size_t& i, std::int64_t& out) {
    std::size_t p = i;
    bool negative = false;
    if (p < t.size() && (t[p] == u'+' || t[p] == u'-')) {
        negative = t[p] == u'-';
        ++p;
    }
    if (p >= t.size() || !IsDigit(t[p])) return false;
    std::int64_t v = 0;
    constexpr std::int64_t kLimit = std::int64_t{1} << 32;
    while (p < t.size() && IsDigit(t[p])) {
        // Stops accumulating at 2^32 or above, which is enough to know that the value must be
        // clamped. "99999999999" stops at 9999999999, its last digit is only skipped, and the
        // result is 2147483647.
        if (v < kLimit) v = v * 10 + (t[p] - u'0');
        ++p;
    }
    if (negative) v = -v;
    if (v > std::numeric_limits<std::int32_t>::max()) v = std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min()) v = std::numeric_limits<std::int32_t>::min();
    out = v;
    i = p;
    return true;
}

void SkipNumberBlanks(std::u16string_view t, std::size_t& i) {
    while (i < t.size() && IsNumberBlank(t[i])) ++i;
}

// Sets ok only when the file was opened and read without error. An empty file is therefore a
// success with no bytes, and one cut at kMaxFileBytes also counts as success.
std::string ReadFileBytes(const std::string& path, bool& ok) {
    ok = false;
    std::string bytes;
    if (path.empty()) return bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    char buf[65536];
    while (bytes.size() < kMaxFileBytes) {
        std::size_t want = sizeof buf;
        // Shortens the last read so that the total never passes the limit.
        if (kMaxFileBytes - bytes.size() < want) want = kMaxFileBytes - bytes.size();
        std::size_t n = std::fread(buf, 1, want, f);
        if (n == 0) break;
        bytes.append(buf, n);
    }
    ok = !std::ferror(f);
    std::fclose(f);
    return bytes;
}

// Exactly n comma-separated numbers, each read by scan after optional blanks, and nothing after
// the last.
template <typename T, typename Scan>
bool MatchList(std::u16string_view text, int n, T* out, Scan scan) {
    // Blanks are allowed before a number but not after it: "1, 2" matches for n = 2, while "1 ,2"
    // and "1,2 " do not. On failure, elements already scanned have been written to out, so the
    // caller must not use it.
    if (n <= 0 || out == nullptr) return false;
    std::size_t i = 0;
    for (int k = 0; k < n; ++k) {
        if (k > 0) {
            if (i >= text.size() || text[i] != u',') return false;
            ++i;
        }
        SkipNumberBlanks(text, i);
        if (!scan(text, i, out[k])) return false;
    }
    return i == text.size();
}

}  // namespace

// The marks are tested first because they settle the encoding. Unmarked text counts as UTF-8 if it
// is valid, which covers plain ASCII, and only then as GB18030.
std::u16string DecodeSettingsBytes(std::string_view b) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
    if (b.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return Utf8ToUtf16(b.substr(3));
    if (b.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) return Utf16Bytes(b.substr(2), false);
    if (b.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) return Utf16Bytes(b.substr(2), true);
    if (IsValidUtf8(b)) return Utf8ToUtf16(b);
    return Gb18030ToUtf16(b);
}

SettingsData SettingsData::Parse(std::string_view bytes) { return ParseText(DecodeSettingsBytes(bytes)); }

SettingsData SettingsData::ParseText(std::u16string_view text) {
    SettingsData d;
    // Points into d.sections_, which may move its elements when it grows. It is set again after
    // each push_back, so it never outlives a reallocation.
    Sect* current = nullptr;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = pos;
        while (end < text.size() && !IsLineEnd(text[end])) ++end;
        std::u16string_view line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == u';') continue;
        if (line[0] == u'[') {
            // The last bracket closes the name: "[a]b] x" opens section "a]b" and the rest is
            // dropped. A line with no closing bracket is handled as an ordinary entry below.
            std::size_t close = line.rfind(u']');
            if (close != std::u16string_view::npos) {
                std::u16string_view name = Trim(line.substr(1, close - 1));
                std::u16string folded = Fold(name);
                auto it = d.sectionIndex_.find(folded);
                if (it == d.sectionIndex_.end()) {
                    d.sectionIndex_.emplace(std::move(folded), d.sections_.size());
                    d.sections_.push_back(Sect{std::u16string(name), {}, {}});
                    current = &d.sections_.back();
                } else {
                    // A repeated header reopens the earlier section, so its entries are merged
                    // into that one.
                    current = &d.sections_[it->second];
                }
                continue;
            }
        }
        if (current == nullptr) continue;  // before the first section
        Entry e;
        // Only the first '=' separates, so "a=b=c" has key "a" and value "b=c". A line without one
        // is kept as a key with an empty value.
        std::size_t eq = line.find(u'=');
        if (eq == std::u16string_view::npos) {
            e.key = std::u16string(line);
            e.hasEquals = false;
        } else {
            e.key = std::u16string(Trim(line.substr(0, eq)));
            e.value = std::u16string(Trim(line.substr(eq + 1)));
        }
        // Keys are compared folded, so "Port" and "port" are duplicates, but the entry keeps its
        // original spelling for Section.
        std::u16string folded = Fold(e.key);
        if (current->index.find(folded) != current->index.end()) continue;  // first one wins
        current->index.emplace(std::move(folded), current->entries.size());
        current->entries.push_back(std::move(e));
    }
    return d;
}

SettingsData SettingsData::Load(const std::string& path) {
    bool ok = false;
    std::string bytes = ReadFileBytes(path, ok);
    if (!ok) return {};
    return Parse(bytes);
}

const SettingsData::Sect* SettingsData::Find(std::u16string_view section) const {
    // Folds and trims the same way as the parser; the two must stay in step or stored names would
    // no longer be found.
    auto it = sectionIndex_.find(Fold(Trim(section)));
    if (it == sectionIndex_.end()) return nullptr;
    return &sections_[it->second];
}

std::u16string SettingsData::Value(std::u16string_view section, std::u16string_view key) const {
    const Sect* s = Find(section);
    if (s == nullptr) return {};
    auto it = s->index.find(Fold(Trim(key)));
    if (it == s->index.end()) return {};
    std::u16string_view v = s->entries[it->second].value;
    // Removes one pair of equal quotes. A lone quote or a mismatched pair stays. The length limit
    // applies after this, so the quotes do not count towards it.
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    if (v.size() > kValueChars) v = v.substr(0, kValueChars);
    return std::u16string(v);
}

int SettingsData::Section(std::u16string_view section, std::vector<std::u16string>& keys,
                          std::vector<std::u16string>& values) const {
    keys.clear();
    values.clear();
    const Sect* s = Find(section);
    if (s == nullptr) return 0;
    std::size_t used = 0;
    std::u16string text;
    for (const Entry& e : s->entries) {
        // Rebuilds the "key=value" line because the length limit covers the joined text. Quotes
        // are kept here, unlike in Value.
        text = e.key;
        if (e.hasEquals) {
            text.push_back(u'=');
            text += e.value;
        }
        if (text.size() > kEntryChars) text.resize(kEntryChars);
        // Each entry is followed by one separator, and the list by one more terminator.
        if (used + text.size() + 1 + 1 > kSectionChars) break;
        // The list ends at the first entry that does not fit, even if a later, shorter one would.
        used += text.size() + 1;
        // Splits again after the cut. If the cut removed the '=', or there was none, the same text
        // is returned as both key and value, which keeps the two lists equal in length.
        std::size_t eq = text.find(u'=');
        if (eq == std::u16string::npos) {
            keys.push_back(text);
            values.push_back(text);
        } else {
            keys.push_back(text.substr(0, eq));
            values.push_back(text.substr(eq + 1));
        }
    }
    return static_cast<int>(keys.size());
}

bool SettingsData::HasSection(std::u16string_view section) const {
    const Sect* s = Find(section);
    // A header with no entries under it counts as absent.
    return s != nullptr && !s->entries.empty();
}

std::u16string ReadSettingValue(std::u16string_view section, std::u16string_view key) {
    // Reads and parses the whole file, so an edit takes effect at the next call, and two calls in
    // a row may see different contents.
    return SettingsData::Load(SettingsFilePath()).Value(section, key);
}

int ReadSettingSection(std::u16string_view section, std::vector<std::u16string>& keys,
                       std::vector<std::u16string>& values) {
    return SettingsData::Load(SettingsFilePath()).Section(section, keys, values);
}

bool HasSettingSection(std::u16string_view section) {
    return SettingsData::Load(SettingsFilePath()).HasSection(section);
}

// "12abc" gives 12. Text without a leading number gives 0, the same as a real zero, and the result
// is clamped to the int32 range.
std::int64_t LeadingInt(std::u16string_view text) {
    std::size_t i = 0;
    SkipNumberBlanks(text, i);
    std::int64_t v = 0;
    if (!ScanInt(text, i, v)) return 0;
    return v;
}

std::uint64_t LeadingHexU64(std::u16string_view text) {
    std::size_t i = 0;
    SkipNumberBlanks(text, i);
    // The prefix is skipped only when a hex digit follows: "0x1F" gives 31, while "0xg" is read as
    // "0" and stops at the 'x'. No sign is accepted, so "-1" gives 0.
    if (i + 2 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X') &&
        HexDigit(text[i + 2]) >= 0)
        i += 2;
    std::uint64_t v = 0;
    for (; i < text.size(); ++i) {
        int d = HexDigit(text[i]);
        if (d < 0) break;
        // A value above this has bits in its top four places, which the shift would lose. A 1
        // followed by sixteen zeros reaches 2^60 after sixteen digits, so the next digit returns
        // the maximum.
        if (v > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::numeric_limits<std::uint64_t>::max();
        v = (v << 4) | static_cast<std::uint64_t>(d);
    }
    return v;
}

double LeadingDouble(std::u16string_view text) {
    std::size_t i = 0;
    SkipNumberBlanks(text, i);
    double v = 0;
    // "2.5e3x" gives 2500, and text without a number gives 0.
    if (!ScanDouble(text, i, v)) return 0;
    return v;
}

bool MatchDoubles(std::u16string_view text, int n, double* out) { return MatchList(text, n, out, ScanDouble); }

bool MatchInts(std::u16string_view text, int n, long long* out) {
    // The adapter is needed because int64_t and long long may be distinct types, and a reference
    // to one cannot bind to the other. Values arrive already clamped to int32.
    return MatchList(text, n, out, [](std::u16string_view t, std::size_t& i, long long& v) {
        std::int64_t w = 0;
        if (!ScanInt(t, i, w)) return false;
        v = w;
        return true;
    });
}

}  // namespace ostrel
