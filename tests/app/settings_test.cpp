// The settings file reader: grammar, encodings, limits and the number conversions, on real
// files in a private temporary directory.
#include "app/settings.h"

#include <clocale>
#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/text.h"
#include "support/comma_locale.h"
#include "support/temp_settings.h"

namespace ostrel {
namespace {

using testing::TempSettingsFile;

// Comparisons go through UTF-8 so that a mismatch prints as readable text instead of a list of
// code units.
std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

// Writes a byte order mark and then each 16-bit unit in the chosen order, so '[' (0x005B) becomes
// 5B 00 in little endian and 00 5B in big endian. Surrogate pairs need no special care, since
// units are written one by one in their given order.
std::string Utf16Bytes(std::u16string_view s, bool bigEndian) {
    std::string out = bigEndian ? std::string("\xFE\xFF") : std::string("\xFF\xFE");
    for (char16_t c : s) {
        char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
        out.push_back(bigEndian ? hi : lo);
        out.push_back(bigEndian ? lo : hi);
    }
    return out;
}

// ---- single values ---------------------------------------------------------------------

struct ValueCase {
    const char* what;
    // A std::string and not a C string, because some cases hold NUL bytes in the middle of the
    // file.
    std::string file;
    std::u16string section;
    std::u16string key;
    std::u16string expected;
};

class SettingValueTest : public ::testing::TestWithParam<ValueCase> {};

// ReadSettingValue takes no path. It reads the process-wide settings file, so the temporary file
// has to be written before the call.
TEST_P(SettingValueTest, ReadsValueFromFile) {
    const ValueCase& c = GetParam();
    TempSettingsFile file;
    file.Write(c.file);
    EXPECT_EQ(U8(ReadSettingValue(c.section, c.key)), U8(c.expected)) << c.what;
}

// Each row is a complete small file with one lookup. Rows that share a file check two sides of one
// rule, for example that a repeated section adds its new key j but cannot override k. The NUL rows
// pass the length 12 explicitly (4 for the header line, 3 for k=1, 1 for the NUL, 4 for the last
// line), since a plain literal would end at the NUL.
const ValueCase kValueCases[] = {
    {"section and key ignore letter case", "[Transfer]\nDestPort=1\n", u"TRANSFER", u"destport", u"1"},
    {"comment line is no entry", "[s]\n;k=1\nk2=2\n", u"s", u";k", u""},
    {"comment line does not end the section", "[s]\n;k=1\nk2=2\n", u"s", u"k2", u"2"},
    {"semicolon inside a value is kept", "[s]\nk=a;b\n", u"s", u"k", u"a;b"},
    {"blanks around names, keys and values trimmed", "[ s ]\n  k \t=  v w \t\n", u"s", u"k", u"v w"},
    {"first of duplicate keys wins", "[s]\nk=1\nK=2\n", u"s", u"k", u"1"},
    {"repeated section: first of its keys wins", "[s]\nk=1\n[t]\nx=0\n[S]\nk=2\nj=3\n", u"s", u"k", u"1"},
    {"repeated section: later keys are found", "[s]\nk=1\n[t]\nx=0\n[S]\nk=2\nj=3\n", u"s", u"j", u"3"},
    {"double quotes removed", "[s]\nk=\"a b\"\n", u"s", u"k", u"a b"},
    {"single quotes removed", "[s]\nk='x'\n", u"s", u"k", u"x"},
    {"only one pair of quotes removed", "[s]\nk=\"\"x\"\"\n", u"s", u"k", u"\"x\""},
    {"mismatched quotes kept", "[s]\nk=\"x'\n", u"s", u"k", u"\"x'"},
    {"a lone quote kept", "[s]\nk=\"\n", u"s", u"k", u"\""},
    {"value may contain '='", "[s]\nk=a=b=c\n", u"s", u"k", u"a=b=c"},
    {"entry without '=' reads as empty", "[s]\nflag\n", u"s", u"flag", u""},
    {"entries before the first section ignored", "k=1\n[s]\nj=2\n", u"s", u"k", u""},
    {"key of another section not found", "[s]\nk=1\n[t]\nj=2\n", u"t", u"k", u""},
    {"missing section", "[s]\nk=1\n", u"x", u"k", u""},
    {"CR LF line ends", "[s]\r\nk=1\r\nj=2\r\n", u"s", u"k", u"1"},
    {"bare CR line ends", "[s]\rk=1\rj=2\r", u"s", u"j", u"2"},
    {"last line without line end", "[s]\nk=1", u"s", u"k", u"1"},
    {"text after ']' ignored", "[s] old\nk=1\n", u"s", u"k", u"1"},
    {"'[' without ']' is an entry, not a section", "[s]\n[t\nk=1\n", u"s", u"k", u"1"},
    {"NUL byte ends a line", std::string("[s]\nk=1\0j=2\n", 12), u"s", u"j", u"2"},
    {"NUL byte cuts the value", std::string("[s]\nk=1\0j=2\n", 12), u"s", u"k", u"1"},
};

// Every row runs as its own test, named by its index, so the text in `what` is what identifies a
// failing row.
INSTANTIATE_TEST_SUITE_P(Grammar, SettingValueTest, ::testing::ValuesIn(kValueCases));

// The value cycles through the alphabet so that a shifted or wrongly placed cut shows up, which a
// run of equal letters would hide. The last character kept is number 258 counting from zero, a 'y'
// (258 mod 26 is 24).
TEST(SettingValue, LongValueIsCutTo259Characters) {
    TempSettingsFile file;
    std::string value;
    for (int i = 0; i < 300; ++i) value.push_back(static_cast<char>('a' + i % 26));
    file.Write("[s]\nk=" + value + "\n");
    EXPECT_EQ(U8(ReadSettingValue(u"s", u"k")), value.substr(0, 259));
}

// ---- whole sections --------------------------------------------------------------------

TEST(SettingSection, EntriesInFileOrder) {
    TempSettingsFile file;
    // Reading a whole section differs from reading one value in two ways: quotes stay on the
    // value, and an entry without '=' comes back with its own text as both key and value. Comments
    // and blank lines yield nothing, the second 1a01 is dropped as a duplicate of 1A01 in another
    // letter case, and "=novalue" is kept with an empty key.
    file.Write(
        "[other]\nx=1\n"
        "[Dev]\n"
        " 1A01 = A1 \n"
        "; comment\n"
        "\n"
        "flag\n"
        "1a01=second\n"
        "q=\"quoted\"\n"
        "eq=a=b\n"
        "=novalue\n"
        "[next]\ny=2\n");
    // The vectors start with leftovers of unequal length, so the test fails if the reader appends
    // to them instead of replacing their content.
    std::vector<std::u16string> keys{u"stale"}, values{u"stale", u"stale"};
    int n = ReadSettingSection(u"dev", keys, values);
    const std::vector<std::string> expectKeys{"1A01", "flag", "q", "eq", ""};
    const std::vector<std::string> expectValues{"A1", "flag", "\"quoted\"", "a=b", "novalue"};
    // The sizes are asserted before the loop because it indexes all four vectors with the same i.
    ASSERT_EQ(n, static_cast<int>(expectKeys.size()));
    ASSERT_EQ(keys.size(), expectKeys.size());
    ASSERT_EQ(values.size(), expectValues.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(U8(keys[i]), expectKeys[i]) << i;
        EXPECT_EQ(U8(values[i]), expectValues[i]) << i;
    }
}

TEST(SettingSection, RepeatedSectionIsOneSection) {
    TempSettingsFile file;
    file.Write("[s]\na=1\nb=2\n[t]\nz=9\n[S]\nb=3\nc=4\n");
    std::vector<std::u16string> keys, values;
    // Four entries are spread over two blocks, but b=3 repeats a key already seen, so three remain
    // and b keeps the value 2.
    ASSERT_EQ(ReadSettingSection(u"s", keys, values), 3);
    EXPECT_EQ(U8(keys[0]) + U8(values[0]), "a1");
    EXPECT_EQ(U8(keys[1]) + U8(values[1]), "b2");
    EXPECT_EQ(U8(keys[2]) + U8(values[2]), "c4");
}

struct HasSectionCase {
    const char* what;
    std::string file;
    std::u16string section;
    bool expected;
};

// A section counts as present only when it holds at least one entry. A bare header, or one
// followed only by comments, reads the same as an absent section.
TEST(SettingSection, HasSection) {
    const HasSectionCase cases[] = {
        {"section with a key", "[s]\nk=1\n", u"S", true},
        {"section with an entry without '='", "[s]\nflag\n", u"s", true},
        {"empty section", "[s]\n[t]\nk=1\n", u"s", false},
        {"section with only comments", "[s]\n;k=1\n", u"s", false},
        {"absent section", "[s]\nk=1\n", u"x", false},
    };
    for (const auto& c : cases) {
        TempSettingsFile file;
        file.Write(c.file);
        EXPECT_EQ(HasSettingSection(c.section), c.expected) << c.what;
    }
}

// Here the limit of 259 covers the whole entry, key and '=' included, so "k=" leaves 257
// characters for the value. A single value read by its key gets all 259 for itself.
TEST(SettingSection, EntryIsCutTo259Characters) {
    TempSettingsFile file;
    file.Write("[s]\nk=" + std::string(300, 'v') + "\n");
    std::vector<std::u16string> keys, values;
    ASSERT_EQ(ReadSettingSection(u"s", keys, values), 1);
    EXPECT_EQ(U8(keys[0]), "k");
    EXPECT_EQ(values[0].size(), 259u - 2u);
}

TEST(SettingSection, SectionStopsAt65535Characters) {
    // 400 entries of 205 characters each: only the first whole entries that fit into 65535
    // characters (one separator after each, one terminator at the end) are returned.
    TempSettingsFile file;
    std::string text = "[big]\n";
    for (int i = 0; i < 400; ++i) {
        // The key has a fixed width of four characters, which makes every entry 4 + 1 + 200 = 205
        // characters long and the expected count exact.
        char key[8];
        std::snprintf(key, sizeof key, "k%03d", i);
        text += std::string(key) + "=" + std::string(200, 'x') + "\n";
    }
    file.Write(text);
    std::vector<std::u16string> keys, values;
    int n = ReadSettingSection(u"big", keys, values);
    // One character is set aside for the terminator and each entry takes 206 with its separator:
    // 65534 / 206 gives 318 whole entries, k000 to k317. A 319th would need 65715 characters in
    // total.
    const int fit = (65535 - 1) / (205 + 1);
    ASSERT_EQ(n, fit);
    EXPECT_EQ(U8(keys.front()), "k000");
    EXPECT_EQ(U8(keys.back()), "k317");
    // Recounts the space from what was returned: 1 for the terminator plus 206 for each entry,
    // 65509 in all. The '=' that was split off is the first + 1 and the separator the second.
    std::size_t total = 1;
    for (int i = 0; i < n; ++i) total += keys[i].size() + 1 + values[i].size() + 1;
    EXPECT_LE(total, 65535u);
}

// A file that cannot be found behaves like an empty one: no value, no section and a count of 0.
// The output vectors are still cleared, so a caller never goes on with entries from an earlier
// read.
TEST(SettingsFile, MissingFileHasNoSections) {
    TempSettingsFile file;
    file.Remove();
    EXPECT_EQ(ReadSettingValue(u"transfer", u"use"), u"");
    EXPECT_FALSE(HasSettingSection(u"anchorname"));
    std::vector<std::u16string> keys{u"stale"}, values{u"stale"};
    EXPECT_EQ(ReadSettingSection(u"anchorname", keys, values), 0);
    EXPECT_TRUE(keys.empty());
    EXPECT_TRUE(values.empty());
}

// ---- encodings -------------------------------------------------------------------------

struct EncodingCase {
    const char* what;
    std::string bytes;
};

// The same two sections are stored in five encodings and must read alike. Only three of them carry
// a byte order mark; the other two have to be told apart by content. In the GB18030 row the first
// two bytes of the name, D2 BB, would pass as a UTF-8 pair, but BA cannot start a sequence, so the
// text as a whole is not UTF-8.
TEST(SettingsEncoding, ChineseNameReadsTheSameInEveryEncoding) {
    const std::u16string text = u"[anchorname]\r\n1A01=一号基站\r\n[Tagname]\r\n2b01 = 小车\r\n";
    const EncodingCase cases[] = {
        {"UTF-8", Utf16ToUtf8(text)},
        {"UTF-8 with BOM", "\xEF\xBB\xBF" + Utf16ToUtf8(text)},
        {"UTF-16LE with BOM", Utf16Bytes(text, false)},
        {"UTF-16BE with BOM", Utf16Bytes(text, true)},
        {"GB18030/GBK", "[anchorname]\r\n1A01=\xD2\xBB\xBA\xC5\xBB\xF9\xD5\xBE\r\n[Tagname]\r\n2b01 = \xD0\xA1\xB3\xB5\r\n"},
    };
    for (const auto& c : cases) {
        TempSettingsFile file;
        file.Write(c.bytes);
        // The lookup uses lower case for a key stored as 1A01, so case folding is checked in each
        // encoding as well.
        EXPECT_EQ(U8(ReadSettingValue(u"anchorname", u"1a01")), "一号基站") << c.what;
        std::vector<std::u16string> keys, values;
        ASSERT_EQ(ReadSettingSection(u"tagname", keys, values), 1) << c.what;
        EXPECT_EQ(U8(keys[0]), "2b01") << c.what;
        EXPECT_EQ(U8(values[0]), "小车") << c.what;
    }
}

struct DecodeCase {
    const char* what;
    std::string bytes;
    std::u16string section, key, expected;
};

TEST(SettingsEncoding, OddAndBrokenInput) {
    // With a UTF-8 mark the encoding is settled, so a broken sequence costs one U+FFFD and the
    // line still ends at its line feed. Without a mark, bytes that fit neither UTF-8 nor GB18030
    // map one to one to code points, E9 to U+00E9. The junk row gives its length of 14 because it
    // contains a NUL.
    const DecodeCase cases[] = {
        {"odd-length UTF-16LE keeps its whole characters",
         Utf16Bytes(u"[s]\nk=12\n", false) + "\x33", u"s", u"k", u"12"},
        {"UTF-8 BOM with a broken sequence keeps the rest", "\xEF\xBB\xBF[s]\nk=a\xC3\n", u"s", u"k", u"a\uFFFD"},
        {"bytes that are neither UTF-8 nor GB18030 read as Latin-1", "[s]\nk=caf\xE9\xFF\n", u"s", u"k",
         u"caf\u00E9\u00FF"},
        {"binary junk before the first section", std::string("\x01\x02\xFF\x00\x80\n[s]\nk=1\n", 14), u"s", u"k",
         u"1"},
        {"BOM only", "\xFF\xFE", u"s", u"k", u""},
    };
    for (const auto& c : cases) {
        // Parse works on bytes in memory, so these cases need no temporary file.
        SettingsData d = SettingsData::Parse(c.bytes);
        EXPECT_EQ(U8(d.Value(c.section, c.key)), U8(c.expected)) << c.what;
    }
}

// The length limit shortens the value that is returned, not the scan: a line of 4 MiB gives 259
// characters, and the section after it is still found.
TEST(SettingsEncoding, HugeLineDoesNotHideLaterSections) {
    std::string bytes = "[a]\nk=" + std::string(4u << 20, 'z') + "\n[s]\nk=1\n";
    SettingsData d = SettingsData::Parse(bytes);
    EXPECT_EQ(d.Value(u"s", u"k"), u"1");
    EXPECT_EQ(d.Value(u"a", u"k").size(), 259u);
}

// ---- number conversions ----------------------------------------------------------------

TEST(SettingNumbers, LeadingInt) {
    // The result is 64 bits wide but clamped to the 32-bit range. Reading stops at the first
    // character that does not fit, so 0x10 gives 0 and 1.9 gives 1, and a sign has to touch its
    // digits. Zero therefore means either a real 0 or no number at all.
    const struct {
        std::u16string text;
        std::int64_t expected;
    } cases[] = {
        {u"44333", 44333},       {u"44333x", 44333},  {u"x", 0},          {u"", 0},
        {u"  \t12", 12},         {u"-7", -7},         {u"+5", 5},         {u"- 5", 0},
        {u"1.9", 1},             {u"0x10", 0},        {u"2147483647", 2147483647},
        {u"99999999999999999999", 2147483647},        {u"-99999999999999999999", -2147483648LL},
    };
    for (const auto& c : cases) EXPECT_EQ(LeadingInt(c.text), c.expected) << U8(c.text);
}

TEST(SettingNumbers, LeadingHexU64) {
    // The 0x prefix is optional, signs are not accepted and too large values saturate. Overflow
    // depends on the value and not on the digit count: twenty digits with leading zeros still give
    // 1. A word made of hex letters, such as abc, is read as a number.
    const struct {
        std::u16string text;
        std::uint64_t expected;
    } cases[] = {
        {u"abc", 0xABC},
        {u"1A2B", 0x1A2B},
        {u"0x1a2b", 0x1A2B},
        {u"0X1A2B", 0x1A2B},
        {u"  1A2Bz", 0x1A2B},
        {u"name", 0},
        {u"", 0},
        {u"0x", 0},
        {u"0xg", 0},
        {u"-1", 0},
        {u"FFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFull},
        {u"123456789ABCDEF0123", 0xFFFFFFFFFFFFFFFFull},
        {u"00000000000000000001", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(LeadingHexU64(c.text), c.expected) << U8(c.text);
}

TEST(SettingNumbers, LeadingDouble) {
    // An exponent without digits is left unread, so "1e" is 1. Overflow clamps to DBL_MAX and the
    // words inf and nan give 0, so the result is finite for all of these texts. The last row pairs
    // a tiny mantissa with an exponent too large for 32 bits, which must still end in the clamp
    // and not in a wrapped exponent.
    const struct {
        std::u16string text;
        double expected;
    } cases[] = {
        {u"0.3", 0.3},      {u"1.5m", 1.5},      {u" -2.25", -2.25},  {u".5", 0.5},
        {u"5.", 5.0},       {u"1e3", 1000.0},    {u"1E-2", 0.01},     {u"1e", 1.0},
        {u"1e+", 1.0},      {u"abc", 0.0},       {u"", 0.0},          {u".", 0.0},
        {u"-", 0.0},        {u"1,5", 1.0},       {u"inf", 0.0},       {u"nan", 0.0},
        {u"1e999", DBL_MAX}, {u"-1e999", -DBL_MAX}, {u"1e-999", 0.0},
        {u"0.000000000000000000000000000000000000001e999999999999", DBL_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(LeadingDouble(c.text), c.expected) << U8(c.text);
}

TEST(SettingNumbers, MatchDoubles) {
    // Unlike LeadingDouble, the whole text has to match: exactly three numbers with commas between
    // them. Blanks may precede a number but not follow one, and nothing may come after the last.
    const struct {
        std::u16string text;
        bool matches;
        double x, y, z;
    } cases[] = {
        {u"1.5,2,3", true, 1.5, 2, 3},
        {u"0,0,2.5", true, 0, 0, 2.5},
        {u" 1.5, -2 ,3", false, 0, 0, 0},  // a blank before a comma does not match
        {u" 1.5, -2, 3", true, 1.5, -2, 3},
        {u"1.5,2,3 m", false, 0, 0, 0},
        {u"1.5,2,3 ", false, 0, 0, 0},
        {u"1.5,2,3,", false, 0, 0, 0},
        {u"1.5,2", false, 0, 0, 0},
        {u"1.5,,3", false, 0, 0, 0},
        {u"", false, 0, 0, 0},
        {u"1e2,2e-1,-3E0", true, 100, 0.2, -3},
        {u"inf,0,0", false, 0, 0, 0},
        {u"1e999,0,0", true, DBL_MAX, 0, 0},
    };
    for (const auto& c : cases) {
        double v[3] = {-1, -1, -1};
        bool m = MatchDoubles(c.text, 3, v);
        EXPECT_EQ(m, c.matches) << U8(c.text);
        // The values are compared only after a match, so the test leaves open what a failed match
        // writes into v.
        if (m && c.matches) {
            EXPECT_EQ(v[0], c.x) << U8(c.text);
            EXPECT_EQ(v[1], c.y) << U8(c.text);
            EXPECT_EQ(v[2], c.z) << U8(c.text);
        }
    }
}

TEST(SettingNumbers, MatchInts) {
    // The matcher checks form, not meaning: 300 and -1 are passed on as they are, and only values
    // beyond 32 bits are clamped. A fraction fails because after the 1 a comma has to follow.
    const struct {
        std::u16string text;
        bool matches;
        long long a, b, c;
    } cases[] = {
        {u"0,128,255", true, 0, 128, 255},
        {u"300,0,0", true, 300, 0, 0},
        {u"-1,0,0", true, -1, 0, 0},
        {u"+1, 2, 3", true, 1, 2, 3},
        {u"1.5,2,3", false, 0, 0, 0},
        {u"1,2,3x", false, 0, 0, 0},
        {u"1,2", false, 0, 0, 0},
        {u"", false, 0, 0, 0},
        {u"99999999999,0,0", true, 2147483647, 0, 0},
    };
    for (const auto& c : cases) {
        long long v[3] = {-9, -9, -9};
        bool m = MatchInts(c.text, 3, v);
        EXPECT_EQ(m, c.matches) << U8(c.text);
        if (m && c.matches) {
            EXPECT_EQ(v[0], c.a) << U8(c.text);
            EXPECT_EQ(v[1], c.b) << U8(c.text);
            EXPECT_EQ(v[2], c.c) << U8(c.text);
        }
    }
}

TEST(SettingNumbers, IgnoreProcessLocale) {
    // While this object lives, the process may run under a locale with a decimal comma. A
    // conversion that followed the locale would stop at the point in 0.25 and read 0,25 as a
    // quarter; both lines below would then fail. Machines without such a locale skip the test.
    const testing::CommaLocale locale;
    if (!locale.active()) GTEST_SKIP() << "no locale with a decimal comma";
    double v[3] = {};
    EXPECT_TRUE(MatchDoubles(u"1.5,2,3", 3, v));
    EXPECT_EQ(v[0], 1.5);
    EXPECT_EQ(LeadingDouble(u"0.25"), 0.25);
    EXPECT_EQ(LeadingDouble(u"0,25"), 0.0);
}

}  // namespace
}  // namespace ostrel
