// Filling the device registry from the settings file's device sections, on real files.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/text.h"
#include "devices/registry.h"
#include "support/temp_settings.h"

namespace ostrel {
namespace {

using testing::TempSettingsFile;

std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

// Address a.b.c.d in network order: a is the first byte in memory.
constexpr std::uint32_t Ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    // Parts above 255 are not masked and would spill into the next byte. Ip(10, 0, 0, 1) gives
    // 0x0100000A.
    return a | (b << 8) | (c << 16) | (d << 24);
}

// Loads this settings text from a fresh file into reg; tag 2B01, or nullptr when none was made.
QmTag* LoadTag(DeviceRegistry& reg, const std::string& text) {
    // The settings file has to exist only while LoadDeviceSettings runs. The returned tag belongs
    // to reg, so it outlives the file but not the registry. The lookup passes false, so a tag that
    // the settings did not create shows up as nullptr instead of being made here.
    TempSettingsFile file;
    file.Write(text);
    LoadDeviceSettings(reg);
    std::lock_guard<std::mutex> g(reg.lock());
    return reg.LookupTag(0x2B01, false);
}

// Gives each test one settings file and one registry. Load does not empty the registry, so a
// second call in the same test would add to what the first one made.
class LoadSettingsTest : public ::testing::Test {
protected:
    void Load(const std::string& text) {
        file_.Write(text);
        LoadDeviceSettings(registry_);
    }
    // Looks up without creating, so a check cannot add a device and change what Order() reports.
    // The lock is released on return; the pointer stays good as long as registry_ holds the
    // device.
    QmAnchor* Anchor(DeviceId id) {
        std::lock_guard<std::mutex> g(registry_.lock());
        return registry_.LookupAnchor(id, false);
    }
    QmTag* Tag(DeviceId id) {
        std::lock_guard<std::mutex> g(registry_.lock());
        return registry_.LookupTag(id, false);
    }
    // "A1A01 T2B01 ..." in creation order.
    std::string Order() {
        // Holds the mutex for the whole walk. Anchor() and Tag() take the same non-recursive
        // mutex, so they must not be called from inside this loop.
        std::lock_guard<std::mutex> g(registry_.lock());
        std::string out;
        for (const auto& d : registry_.devices()) {
            if (!out.empty()) out += ' ';
            out += d->kind;
            out += DeviceIdText(d->id);
        }
        return out;
    }

    TempSettingsFile file_;
    DeviceRegistry registry_;
};

TEST_F(LoadSettingsTest, MinimalExampleFile) {
    Load("[transfer]\nuse=1\nrxport=777\n"
         "[anchorname]\n1A01=A1\n"
         "[anchorpos]\n1A01=0,0,2.5\n"
         "[tagheight]\n2B01=0.3\n"
         "[tagip]\n2B01=192.168.1.50\n"
         "[trackcolor]\n2B01=0,128,255\n");
    EXPECT_EQ(Order(), "A1A01 T2B01");
    QmAnchor* a = Anchor(0x1A01);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(U8(a->name), "A1");
    EXPECT_EQ(a->x, 0);
    EXPECT_EQ(a->y, 0);
    EXPECT_EQ(a->z, 2.5);
    QmTag* t = Tag(0x2B01);
    ASSERT_NE(t, nullptr);
    // No tagname entry exists, so the display name falls back to the id in hexadecimal.
    EXPECT_EQ(U8(t->DisplayName()), "2B01");
    EXPECT_EQ(t->z, 0.3);
    EXPECT_EQ(t->ipAddress, Ip(192, 168, 1, 50));
    // The transfer section has no destport, so the default is used; rxport has no influence on it.
    EXPECT_EQ(t->port, 44333);
    // Red sits in the lowest byte, then green, then blue: 0,128,255 becomes 0xFF8000.
    EXPECT_EQ(t->trackColour, 0u + 128u * 256u + 255u * 65536u);
}

TEST_F(LoadSettingsTest, MissingFileCreatesNothing) {
    file_.Remove();
    LoadDeviceSettings(registry_);
    EXPECT_EQ(Order(), "");
}

struct PosCase {
    std::string value;
    bool sets;
    double x, y, z;
};

// A position counts only as a whole: three numbers separated by commas with nothing after them.
// Blanks after a comma and exponents are accepted, so "-1.25, 0.5, 1e1" ends in z = 10, but
// "1.5,2" leaves even x at 0.
TEST(LoadSettings, AnchorPosition) {
    const PosCase cases[] = {
        {"1.5,2,3", true, 1.5, 2, 3},
        {"-1.25, 0.5, 1e1", true, -1.25, 0.5, 10},
        {"1.5,2,3 m", false, 0, 0, 0},
        {"1.5,2", false, 0, 0, 0},
        {"1.5;2;3", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        {"a,b,c", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        TempSettingsFile file;
        // The name section creates the anchor first; the position entry then applies or not.
        file.Write("[anchorpos]\n1A01=" + c.value + "\n1A02=" + c.value + "\n[anchorname]\n1A02=N\n");
        DeviceRegistry reg;
        LoadDeviceSettings(reg);
        std::lock_guard<std::mutex> g(reg.lock());
        for (DeviceId id : {DeviceId{0x1A01}, DeviceId{0x1A02}}) {
            QmAnchor* a = reg.LookupAnchor(id, false);
            // Anchor 1A01 is mentioned in the position section alone, so this also shows that a
            // rejected value still creates its device.
            ASSERT_NE(a, nullptr) << c.value;
            EXPECT_EQ(a->x, c.sets ? c.x : 0.0) << c.value;
            EXPECT_EQ(a->y, c.sets ? c.y : 0.0) << c.value;
            EXPECT_EQ(a->z, c.sets ? c.z : 0.0) << c.value;
        }
    }
}

// Three whole numbers from 0 to 255 are required. One bad part discards the entire entry in favour
// of 192 instead of being clamped: 300,0,0 gives neither 255 nor 300. A wrong number of parts, a
// fraction or a colour name ends the same way.
TEST(LoadSettings, TrackColour) {
    const struct {
        std::string value;
        std::uint32_t colour;
    } cases[] = {
        {"0,128,255", 0xFF8000},
        {"255,255,255", 0xFFFFFF},
        {"1, 2, 3", 1 + 2 * 256 + 3 * 65536},
        {"0,0,0", 0},
        {"300,0,0", 192},
        {"-1,0,0", 192},
        {"0,256,0", 192},
        {"0,0,-1", 192},
        {"", 192},
        {"1,2", 192},
        {"1,2,3,4", 192},
        {"1.5,2,3", 192},
        {"red", 192},
    };
    for (const auto& c : cases) {
        DeviceRegistry reg;
        QmTag* t = LoadTag(reg, "[trackcolor]\n2B01=" + c.value + "\n");
        ASSERT_NE(t, nullptr) << c.value;
        EXPECT_EQ(t->trackColour, c.colour) << c.value;
    }
}

// Failure is reported as 0xFFFFFFFF, which is also the proper value of 255.255.255.255. This
// differs from ParseDottedIpv4, where bad text gives 0 and short forms such as 10.1 are refused. A
// leading zero means octal, so 010 is 8 and 08 fails because 8 is no octal digit.
TEST(LoadSettings, TagAddress) {
    const struct {
        std::string value;
        std::uint32_t address;
    } cases[] = {
        {"192.168.1.50", Ip(192, 168, 1, 50)},
        {"127.0.0.1", Ip(127, 0, 0, 1)},
        {"10.1", Ip(10, 0, 0, 1)},                      // a.b: b fills 24 bits
        {"0x7f.1", Ip(127, 0, 0, 1)},                   // hexadecimal part
        {"010.0.0.1", Ip(8, 0, 0, 1)},                  // octal part
        {"1.2.3.4 spare text", Ip(1, 2, 3, 4)},         // text after a blank is ignored
        {"255.255.255.255", 0xFFFFFFFFu},
        {"300.1.1.1", 0xFFFFFFFFu},
        {"1.2.3.4.5", 0xFFFFFFFFu},
        {"1.2.3.4x", 0xFFFFFFFFu},
        {"08.1.1.1", 0xFFFFFFFFu},
        {"host.example", 0xFFFFFFFFu},
        {"一.2.3.4", 0xFFFFFFFFu},
        {"", 0xFFFFFFFFu},
        // Only the first 127 characters count: the last part is cut to zeros (octal 0).
        {"1.2.3." + std::string(200, '0') + "4", Ip(1, 2, 3, 0)},
    };
    for (const auto& c : cases) {
        DeviceRegistry reg;
        QmTag* t = LoadTag(reg, "[transfer]\ndestport=5000\n[tagip]\n2B01=" + c.value + "\n");
        ASSERT_NE(t, nullptr) << c.value;
        EXPECT_EQ(t->ipAddress, c.address) << c.value;
        // The port is stored even when the address could not be read.
        EXPECT_EQ(t->port, 5000) << c.value;
    }
}

// A missing or empty value selects 44333, but text without a leading number gives 0. Digits are
// read up to the first other character, and the result is cut to sixteen bits: 70000 becomes 4464
// and -1 becomes 65535. Quotes around the value are removed here.
TEST(LoadSettings, DestinationPort) {
    const struct {
        std::string transfer;
        std::uint16_t port;
    } cases[] = {
        {"", 44333},
        {"destport=\n", 44333},
        {"destport=44333x\n", 44333},
        {"destport=x\n", 0},
        {"destport=1234\n", 1234},
        {"DestPort = 1234\n", 1234},
        {"destport=\"555\"\n", 555},
        {"destport=70000\n", 70000 & 0xFFFF},
        {"destport=-1\n", 0xFFFF},
    };
    for (const auto& c : cases) {
        DeviceRegistry reg;
        QmTag* t = LoadTag(reg, "[transfer]\n" + c.transfer + "[tagip]\n2B01=10.0.0.2\n");
        ASSERT_NE(t, nullptr) << c.transfer;
        EXPECT_EQ(t->port, c.port) << c.transfer;
    }
}

TEST_F(LoadSettingsTest, KeysAreHexadecimalIds) {
    Load("[anchorname]\nabc=x\nname=y\n0x1A2B=z\n  1a2cq=w\n1A01\nFFFFFFFFFFFFFFFFFF=big\n");
    // Reading a key stops at the first character that is not a hexadecimal digit. "name" starts
    // with one, so its id is 0; "1a2cq" gives 1A2C; leading blanks and a 0x prefix are accepted.
    // Eighteen F digits do not fit in 64 bits and end at the largest value instead of wrapping.
    EXPECT_EQ(Order(), "AABC A0 A1A2B A1A2C A1A01 AFFFFFFFFFFFFFFFF");
    ASSERT_NE(Anchor(0), nullptr);
    EXPECT_EQ(U8(Anchor(0)->name), "y");
    EXPECT_EQ(U8(Anchor(0x1A2C)->name), "w");
    // An entry without '=' names the device after its whole line.
    EXPECT_EQ(U8(Anchor(0x1A01)->name), "1A01");
}

TEST_F(LoadSettingsTest, TagOnlyInTagnameHasNoAddress) {
    Load("[tagname]\n2B01=robot\n");
    QmTag* t = Tag(0x2B01);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(U8(t->name), "robot");
    EXPECT_EQ(t->ipAddress, 0u);
    // The default port and the fallback colour 192 come with tagip and trackcolor entries; a tag
    // without them keeps zeros.
    EXPECT_EQ(t->port, 0);
    EXPECT_EQ(t->trackColour, 0u);
}

TEST_F(LoadSettingsTest, SameIdInTagnameAndTagheightIsOneTag) {
    // Keys are compared as numbers, so 2b01 and 2B01 meet in one tag. The height sets z and leaves
    // x and y alone.
    Load("[tagheight]\n2b01=0.75\n[tagname]\n2B01=robot\n");
    EXPECT_EQ(Order(), "T2B01");
    QmTag* t = Tag(0x2B01);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(U8(t->name), "robot");
    EXPECT_EQ(t->x, 0);
    EXPECT_EQ(t->y, 0);
    EXPECT_EQ(t->z, 0.75);
}

// More lenient than an anchor position: the leading number is used and the rest ignored, so "1.5m"
// gives 1.5 and "1,5" gives 1. Without a number the height is 0, and 1e999 is held at the largest
// finite double instead of infinity.
TEST(LoadSettings, TagHeight) {
    const struct {
        std::string value;
        double z;
    } cases[] = {
        {"0.3", 0.3}, {"1.5m", 1.5}, {"-2", -2}, {"abc", 0}, {"", 0}, {"1,5", 1}, {"1e999", 1.7976931348623157e308},
    };
    for (const auto& c : cases) {
        DeviceRegistry reg;
        QmTag* t = LoadTag(reg, "[tagheight]\n2B01=" + c.value + "\n");
        ASSERT_NE(t, nullptr) << c.value;
        EXPECT_EQ(t->z, c.z) << c.value;
    }
}

TEST_F(LoadSettingsTest, AnchorAndTagWithTheSameIdBothExistAnchorFirst) {
    // The tag sections come first in the file, but the anchor sections are read first.
    Load("[tagname]\n1234=tag\n[trackcolor]\n1234=1,2,3\n[anchorpos]\n1234=1,2,3\n");
    EXPECT_EQ(Order(), "A1234 T1234");
    ASSERT_NE(Anchor(0x1234), nullptr);
    ASSERT_NE(Tag(0x1234), nullptr);
    // Both pointers are cast to the shared base so that they can be compared; equal ids must still
    // mean two separate objects.
    EXPECT_NE(static_cast<QmDev*>(Anchor(0x1234)), static_cast<QmDev*>(Tag(0x1234)));
    EXPECT_EQ(Anchor(0x1234)->x, 1);
    EXPECT_EQ(U8(Tag(0x1234)->name), "tag");
}

TEST_F(LoadSettingsTest, CreationOrderFollowsFirstMention) {
    // Sections are applied anchorname, anchorpos, tagname, tagheight, tagip, trackcolor,
    // whatever their order in the file; within a section, entries in file order.
    Load("[trackcolor]\n30=1,1,1\n20=2,2,2\n"
         "[anchorpos]\n3=0,0,1\n1=0,0,1\n"
         "[tagip]\n20=1.1.1.1\n10=1.1.1.2\n"
         "[anchorname]\n2=b\n1=a\n"
         "[tagheight]\n40=1\n");
    // anchorname creates 2 and 1; anchorpos adds only 3, since 1 exists. Then tagheight brings 40,
    // tagip 20 and 10, and trackcolor just 30, because 20 is already there.
    EXPECT_EQ(Order(), "A2 A1 A3 T40 T20 T10 T30");
}

TEST_F(LoadSettingsTest, EmptyNameFallsBackToId) {
    Load("[anchorname]\n1A01=\n[tagname]\n2B01=\"\"\n");
    ASSERT_NE(Anchor(0x1A01), nullptr);
    // The stored name stays empty; the id is substituted only when the display name is asked for.
    EXPECT_EQ(U8(Anchor(0x1A01)->name), "");
    EXPECT_EQ(U8(Anchor(0x1A01)->DisplayName()), "1A01");
    // Whole-section reads keep quotes: the name is the two quote characters.
    EXPECT_EQ(U8(Tag(0x2B01)->name), "\"\"");
}

TEST_F(LoadSettingsTest, ChineseNameFromGbkFile) {
    // Eight GBK bytes, two per character, must come out as four characters, and the carriage
    // return at the line end must not become part of the name.
    Load("[anchorname]\r\n1A01=\xD2\xBB\xBA\xC5\xBB\xF9\xD5\xBE\r\n");
    ASSERT_NE(Anchor(0x1A01), nullptr);
    EXPECT_EQ(U8(Anchor(0x1A01)->DisplayName()), "一号基站");
}

TEST_F(LoadSettingsTest, SectionAndKeyCaseIsIgnored) {
    Load("[AnchorName]\n1a01=A1\n[ANCHORPOS]\n1A01=1,2,3\n[TagIP]\n2b01=10.0.0.9\n[Transfer]\nDESTPORT=99\n");
    // Both spellings of the anchor id lead to a single device, so the list has two entries and not
    // three.
    EXPECT_EQ(Order(), "A1A01 T2B01");
    EXPECT_EQ(Anchor(0x1A01)->z, 3);
    EXPECT_EQ(Tag(0x2B01)->ipAddress, Ip(10, 0, 0, 9));
    EXPECT_EQ(Tag(0x2B01)->port, 99);
}

}  // namespace
}  // namespace ostrel
