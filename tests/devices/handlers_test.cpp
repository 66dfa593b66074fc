/*
 * Sends hand-built binary frames, and in places direct handler calls, at a small set of known
 * devices and checks what ends up in their fields, ring buffers and the event list. A fixture
 * registers two anchors and one tag before a test runs; the dispatcher then decodes a frame,
 * devices are found by id, and the test reads the outcome through pointers kept from the setup.
 * Sequence numbers decide how range measurements are grouped, so the order of the dispatched
 * frames matters. The later tests leave the fixture and exercise the address parser and a registry
 * of their own, including its text output and memory use.
 */
#include "devices/handlers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "protocol/dispatcher.h"
#include "support/comma_locale.h"
#include "support/core_env.h"

namespace ostrel {
namespace {

using testing::Body;
using testing::CoreEnv;
using testing::Val;
using Bytes = std::vector<std::uint8_t>;

void Dispatch(const Bytes& b, std::uint32_t stamp = 100) {
    DispatchFrames(b.data(), static_cast<std::int32_t>(b.size()), stamp);
}

// Puts the tag last so that tests can leave it out, whereas TofFrame wants it before the anchor.
// The range is sent in hundredths of the stored value: 250 is read back as 2.5.
Bytes Tof(std::uint16_t seq, std::uint64_t anchor, std::uint16_t range = 250, std::uint64_t tag = 0x2B01) {
    return testing::TofFrame(seq, tag, anchor, range);
}

// gtest builds a new fixture for each test, so no sequence number or stamp carries over. The
// device pointers are borrowed from env and must not be used beyond its lifetime.
class HandlersTest : public ::testing::Test {
protected:
    void SetUp() override {
        a11 = env.AddAnchor(0x11);
        a12 = env.AddAnchor(0x12);
        tag = env.AddTag(0x2B01);
    }
    const SampleGroup& Group(std::uint64_t i) { return tag->samples.at(i); }
    // Keeps just the events with code -13, which a break in a tag's sequence numbers raises, so
    // that other events cannot disturb the counts.
    std::vector<EventPayload> Gaps() {
        std::vector<EventPayload> out;
        for (auto& e : env.Events())
            if (e.code == -13) out.push_back(e);
        return out;
    }
    CoreEnv env;
    QmAnchor* a11 = nullptr;
    QmAnchor* a12 = nullptr;
    QmTag* tag = nullptr;
};

TEST_F(HandlersTest, MeasurementsOfOneSequenceFormOneGroup) {
    Dispatch(Tof(7, 0x11, 250), 100);
    Dispatch(Tof(7, 0x12, 300), 101);
    ASSERT_EQ(tag->samples.writeCount(), 1u);
    EXPECT_EQ(Val(Group(0).sequence), 7);
    EXPECT_EQ(Val(Group(0).count), 2);
    // The group keeps the stamp of the measurement that opened it; the second one, at 101, does
    // not move it.
    EXPECT_EQ(Val(Group(0).stamp), 100u);
    EXPECT_EQ(Val(Group(0).measurements[0].anchor), 0x11u);
    EXPECT_DOUBLE_EQ(Val(Group(0).measurements[0].value), 2.5);
    EXPECT_DOUBLE_EQ(Val(Group(0).measurements[1].value), 3.0);
    // The quality is stored without its sign and narrowed to sixteen bits, so the expected value
    // goes through the same two steps.
    EXPECT_EQ(Val(Group(0).measurements[0].quality),
              static_cast<std::uint16_t>(std::abs(SignalQuality(3000, 3000, 3000, 2000, 200))));
    // A new sequence number opens the next group and sets bit 0 in the flags of the one before,
    // which marks it as complete.
    Dispatch(Tof(8, 0x11), 102);
    ASSERT_EQ(tag->samples.writeCount(), 2u);
    EXPECT_EQ(Val(Group(0).flags) & 1, 1) << "older group closed";
    EXPECT_EQ(Val(Group(1).flags) & 1, 0);
    EXPECT_TRUE(Gaps().empty());
    EXPECT_EQ(tag->lastHeard, 102u);
    EXPECT_EQ(a11->lastHeard, 102u);
    EXPECT_EQ(a12->lastHeard, 101u);
}

struct GapCase {
    std::uint16_t first, second;
    bool gap;
};

class SequenceGapTest : public HandlersTest, public ::testing::WithParamInterface<GapCase> {};

// The expected successor is first + 1 in sixteen bits, so 65535 followed by 0 is no break, while 5
// to 7, 11 to 10 and 0 to 65535 are. A break does not stop the measurement: a second group is
// opened either way. The event carries the old sequence, the new one, the tag and the anchor that
// delivered the new frame.
TEST_P(SequenceGapTest, RaisesEventOnlyForBreaks) {
    const GapCase& c = GetParam();
    Dispatch(Tof(c.first, 0x11));
    Dispatch(Tof(c.second, 0x12));
    EXPECT_EQ(tag->samples.writeCount(), 2u);
    auto gaps = Gaps();
    if (!c.gap) {
        EXPECT_TRUE(gaps.empty());
        return;
    }
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].value[0], c.first);
    EXPECT_EQ(gaps[0].value[1], c.second);
    EXPECT_EQ(gaps[0].value[2], 0x2B01);
    EXPECT_EQ(gaps[0].value[3], 0x12);
}

INSTANTIATE_TEST_SUITE_P(Sequences, SequenceGapTest,
                         ::testing::Values(GapCase{65535, 0, false}, GapCase{5, 6, false}, GapCase{5, 7, true},
                                           GapCase{11, 10, true}, GapCase{0, 65535, true}));

TEST_F(HandlersTest, NinthMeasurementOfASequenceIsDropped) {
    // Two anchors take turns, so repeated anchors inside a group are kept as separate entries. The
    // ranges run from 100 to 108; the eighth, 107, is the last one stored, and 108 finds the group
    // full.
    for (int i = 0; i < 9; ++i) Dispatch(Tof(3, i % 2 ? 0x11 : 0x12, static_cast<std::uint16_t>(100 + i)));
    ASSERT_EQ(tag->samples.writeCount(), 1u);
    EXPECT_EQ(Val(Group(0).count), 8);
    EXPECT_DOUBLE_EQ(Val(Group(0).measurements[7].value), 1.07);
}

TEST_F(HandlersTest, MeasurementNeedsBothDevices) {
    Dispatch(Tof(1, 0x11, 250, 0x2B02));  // unknown tag
    Dispatch(Tof(1, 0x99, 250));          // unknown anchor
    EXPECT_EQ(a11->lastHeard, 0u);
    EXPECT_EQ(a11->online, 0);
    EXPECT_EQ(tag->online, 0);
    EXPECT_EQ(tag->samples.writeCount(), 0u);
    // Both frames are still recorded as traffic although neither changed a device.
    EXPECT_EQ(env.traffic.writeCount(), 2u);
}

TEST_F(HandlersTest, ToaKeepsTheValueAsReceived) {
    // Offsets given to Body run four ahead of its size: the last field here, two bytes at 40, ends
    // at 42, which is 38 + 4.
    Body b(38);
    b.u16(4, 4).u64(6, 0x2B01).u64(14, 0x12).f64(22, 12345.678901234567).u8(30, 1).u8(31, 90);
    b.u16(32, 3000).u16(34, 3000).u16(36, 3000).u16(38, 2000).u16(40, 200);
    Dispatch(b.frame(kTypeToa));
    ASSERT_EQ(tag->samples.writeCount(), 1u);
    // This frame type carries a double that is stored unscaled, unlike the hundredths in the
    // frames built by Tof.
    EXPECT_DOUBLE_EQ(Val(Group(0).measurements[0].value), 12345.678901234567);
    EXPECT_EQ(Val(Group(0).measurements[0].anchor), 0x12u);
}

TEST_F(HandlersTest, TrafficReachesDevicesByLowSixteenBits) {
    Dispatch(testing::PosFloatFrame(1, 0xABCD00002B01ull, 1, 2, 3), 7);
    EXPECT_EQ(tag->positions.writeCount(), 1u);
    EXPECT_EQ(tag->online, 1);
    QmTag* big = env.AddTag(0x12B01);
    // 0x12B01 cut to sixteen bits is 0x2B01, so this frame lands on the fixture's tag and becomes
    // its second position.
    Dispatch(testing::PosFloatFrame(1, 0x12B01, 1, 2, 3), 8);
    EXPECT_EQ(big->online, 0) << "an id of 0x10000 or more is never reached by traffic";
    EXPECT_EQ(tag->positions.writeCount(), 2u);
}

TEST_F(HandlersTest, FrameAboutIdKnownOnlyAsTagDoesNotReachAnchors) {
    QmTag* t = env.AddTag(0x1234);
    Dispatch(testing::HeartbeatFrame(1, 0x1234, 3));
    Dispatch(testing::PosFloatFrame(1, 0x1234, 1, 1, 1));
    EXPECT_EQ(t->positions.writeCount(), 1u);
    EXPECT_EQ(t->lastHeard, 100u);
}

TEST_F(HandlersTest, SyncTouchesWhicheverAnchorIsKnown) {
    Body b(35);
    b.u16(4, 1).u64(6, 0x11).u64(14, 0x77);  // slave 0x11 known, master 0x77 unknown
    Dispatch(b.frame(kTypeSync), 42);
    // One known end is enough here, while a range measurement needs both its anchor and its tag.
    EXPECT_EQ(a11->lastHeard, 42u);
}

TEST_F(HandlersTest, RegAndQiRspConditions) {
    // Gives the address fields non-zero contents first, so that the clearing below can be seen.
    a11->SetIpText(u"10.0.0.5");
    a11->ipAddress = 0x0500000A;
    a11->mode = 3;
    // REG with type 0: touched, ip cleared, mode kept.
    Dispatch(Body(12).u64(4, 0x11).u8(12, 9).u8(13, 0).u16(14, 50).frame(kTypeReg), 5);
    EXPECT_EQ(a11->lastHeard, 5u);
    EXPECT_EQ(a11->ipLength, 0);
    EXPECT_EQ(a11->ipAddress, 0u);
    EXPECT_EQ(a11->mode, 3u);
    // QiRSP with type 0: nothing at all.
    Dispatch(Body(12).u64(4, 0x12).u8(12, 9).u8(13, 0).u16(14, 50).frame(kTypeQueryInfo), 6);
    EXPECT_EQ(a12->lastHeard, 0u);
    // REG with both non-zero sets mode, type and ccp.
    Dispatch(Body(12).u64(4, 0x11).u8(12, 2).u8(13, 4).u16(14, 1000).frame(kTypeReg), 7);
    // Byte 12 supplies the mode, byte 13 the type and the two bytes at 14 the ccp. In the first
    // frame the mode byte was 9, yet 3 stayed because the type was 0.
    EXPECT_EQ(a11->mode, 2u);
    EXPECT_EQ(a11->type, 4);
    EXPECT_EQ(a11->ccp, 1000u);
}

TEST_F(HandlersTest, TagControlWithEmptyOriginChangesNothing) {
    // An empty text parses to address 0, so an anchor with address 0 would match if the empty
    // origin were looked up at all.
    a11->ipAddress = 0;
    Dispatch(Body(9).u64(4, 0x2B01).u8(12, 0).frame(kTypeTagControl));
    EXPECT_EQ(a11->online, 0);
    // With an origin text the matching anchor (by dotted address) is touched.
    a12->ipAddress = ParseDottedIpv4(u"192.168.1.7");
    HandleTagControl(env.registry, 0x2B01, u"192.168.1.7", 9);
    EXPECT_EQ(a12->lastHeard, 9u);
    EXPECT_EQ(a11->online, 0);
}

TEST_F(HandlersTest, PositionsRingWrapsAfterItsCapacity) {
    // One more write than the ring holds pushes out entry 0. Entries are addressed by their
    // running write number, not by slot, so entry 1 is now the oldest and still has stamp 1.
    for (std::uint32_t i = 0; i < QmTag::kPositionCapacity + 1; ++i) {
        HandlePosition(env.registry, 0x2B01, static_cast<float>(i), 0, 0, 0, static_cast<std::uint16_t>(i), i);
    }
    EXPECT_EQ(tag->positions.writeCount(), QmTag::kPositionCapacity + 1u);
    EXPECT_EQ(tag->positions.firstRetained(), 1u);
    EXPECT_EQ(Val(tag->positions.at(1).stamp), 1u);
    EXPECT_DOUBLE_EQ(tag->x, QmTag::kPositionCapacity);
}

struct IpCase {
    const char16_t* text;
    std::uint32_t value;
};

class DottedIpTest : public ::testing::TestWithParam<IpCase> {};

TEST_P(DottedIpTest, ParsesExactlyFourNumbers) { EXPECT_EQ(ParseDottedIpv4(GetParam().text), GetParam().value); }

INSTANTIATE_TEST_SUITE_P(Texts, DottedIpTest,
                         ::testing::Values(IpCase{u"192.168.1.10", 0x0A01A8C0u}, IpCase{u"", 0},
                                           IpCase{u"1.2.3", 0}, IpCase{u"1.2.3.4.5", 0}, IpCase{u"1.2.3.4 ", 0},
                                           IpCase{u"a.b.c.d", 0}, IpCase{u"0.0.0.0", 0},
                                           IpCase{u"255.255.255.255", 0xFFFFFFFFu}));

TEST(RegistryTest, CreationOrderAndSeparateKinds) {
    DeviceRegistry reg;
    // The test holds the registry's mutex itself for the lookups and for the walk over devices().
    // It is a plain std::mutex, so nothing called below may lock it again.
    std::lock_guard<std::mutex> g(reg.lock());
    QmAnchor* a = reg.LookupAnchor(0x1234, true);
    QmTag* t = reg.LookupTag(0x1234, true);
    EXPECT_EQ(reg.LookupAnchor(0x1234, true), a) << "created once";
    EXPECT_EQ(reg.LookupTag(0x5555, false), nullptr);
    ASSERT_EQ(reg.devices().size(), 2u);
    EXPECT_EQ(reg.devices()[0].get(), a);
    EXPECT_EQ(reg.devices()[1].get(), t);
    EXPECT_EQ(a->kind, 'A');
    EXPECT_EQ(t->kind, 'T');
    a->name.clear();
    EXPECT_EQ(a->DisplayName(), u"1234");
    t->name = u"机器人1";
    EXPECT_EQ(t->DisplayName(), u"机器人1");
    // The double nearest to 1.005 lies slightly below it, so two decimals give 1.00 and not 1.01.
    t->x = 1.005;
    t->y = -2;
    t->z = 0.3;
    EXPECT_EQ(t->PositionText(), "{x:1.00, y: -2.00, z: 0.30}");
}

TEST(RegistryTest, DeviceTextsIgnoreACommaLocale) {
    // Must stay alive until the last check, since the texts have to be formatted while the comma
    // locale is in force.
    const testing::CommaLocale locale;
    if (!locale.active()) GTEST_SKIP() << "no German or French locale available";
    QmTag t(0x2B01);
    t.x = 1.5;
    t.y = -0.25;
    t.z = 3;
    EXPECT_EQ(t.PositionText(), "{x:1.50, y: -0.25, z: 3.00}");
    EXPECT_EQ(t.Describe(), u"{speed:{0.000,0.000,0.000}}");
}

long ResidentKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        // The prefix is six characters long; stol skips the blanks after it and stops at the unit.
        // Without such a line the result is -1, which the caller's first assertion rejects.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

TEST(RegistryTest, TagRingsCostNoResidentMemoryUntilUsed) {
    long before = ResidentKiB();
    ASSERT_GT(before, 0);
    // Declared outside the inner block so that the tags still exist when memory is measured again;
    // the block only limits how long the lock is held.
    DeviceRegistry reg;
    {
        std::lock_guard<std::mutex> g(reg.lock());
        for (int i = 0; i < 10; ++i) reg.LookupTag(0x3000 + static_cast<DeviceId>(i), true);
    }
    long after = ResidentKiB();
    // Ten tags reserve about 270 MiB of rings; untouched they must stay far below that.
    EXPECT_LT(after - before, 16 * 1024) << "resident growth in KiB";
}

}  // namespace
}  // namespace ostrel
