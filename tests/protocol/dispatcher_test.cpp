/*
 * Feeds hand-built datagrams to DispatchFrames and checks what comes out: records in the traffic
 * queue, raw bytes in the receive list, events, and the state of registered anchors and tags.
 * DispatchFrames takes no environment argument, so a CoreEnv has to exist before a test
 * dispatches; the registry is reached through the global g_registry. Two parameter tables cover
 * how a datagram is split into frames and how long a body must be before its type is routed. The
 * last tests leave the dispatcher aside and compare SignalQuality with the power formulas written
 * out in double precision.
 */
#include "protocol/dispatcher.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/core_env.h"

namespace ostrel {
namespace {

using testing::Body;
using testing::CoreEnv;
using testing::Val;
using Bytes = std::vector<std::uint8_t>;

// Joins the parts without padding, because the splitter finds the next frame purely from the
// length byte of the one before it.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void Dispatch(const Bytes& b, std::uint32_t stamp = 1000) {
    DispatchFrames(b.data(), static_cast<std::int32_t>(b.size()), stamp);
}

// Copies out the readable records by ascending index, so the first frame of a datagram comes back
// as element 0. Unreadable slots are left out, which would show up as a wrong size.
std::vector<RecordSlot> Records(const RecordQueue& q) {
    std::vector<RecordSlot> out;
    for (std::uint32_t i = 0; i < q.heldCount(); ++i) {
        RecordSlot s;
        if (ReadRecord(&q, i, s)) out.push_back(s);
    }
    return out;
}

// Rebuilds the received byte stream from its lines. Line returns how many bytes it wrote, at most
// 16, so a short last line adds no filler.
Bytes RxBytes(const CDataList& list) {
    Bytes out;
    std::uint8_t line[16];
    for (std::uint32_t r = 0; r < list.lineCount(); ++r) {
        int n = list.Line(r, line);
        out.insert(out.end(), line, line + n);
    }
    return out;
}

// Starts each test with one anchor, 0x1A01, and one tag, 0x2B01. The two pointers refer to objects
// reached through env and are not freed here; gtest builds a new fixture per test, so counters and
// states do not carry over.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        anchor = env.AddAnchor(0x1A01, 1, 2, 3);
        tag = env.AddTag(0x2B01);
    }
    CoreEnv env;
    QmAnchor* anchor = nullptr;
    QmTag* tag = nullptr;
};

TEST_F(DispatcherTest, TwoFramesInOneDatagramAreRecordedAndRoutedWithOneStamp) {
    Bytes a = testing::TofFrame(7, 0x2B01, 0x1A01, 250);
    Bytes b = testing::PosFloatFrame(1, 0x2B01, 1.5f, 2.5f, 0.3f);
    Bytes d = Concat({a, b});
    Dispatch(d, 4242);
    auto recs = Records(env.traffic);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(Val(recs[0].stamp), 4242u);
    EXPECT_EQ(Val(recs[1].stamp), 4242u);
    // The record length is the frame plus 10 bytes. A POS float frame has 26 body bytes, so 32 on
    // the wire and 42 in its record.
    EXPECT_EQ(Val(recs[0].length), a.size() + 10);
    EXPECT_EQ(Val(recs[1].length), b.size() + 10);
    EXPECT_EQ(RxBytes(env.rx), d) << "both frames' bytes once each";
    EXPECT_EQ(tag->samples.writeCount(), 1u);
    EXPECT_EQ(tag->positions.writeCount(), 1u);
    // The TOF starts at sequence 7, yet no gap event is expected: this tag has no earlier sample
    // to compare with.
    EXPECT_TRUE(env.Events().empty());
}

// One datagram and what must remain of it. rxBytes counts the bytes that ended up in records, not
// the datagram's size: an 18-byte heartbeat followed by 5 stray bytes gives 18.
struct SplitCase {
    const char* name;
    Bytes datagram;
    std::size_t records;
    std::vector<std::int32_t> event;  // code, v1, v2 or empty
    std::size_t rxBytes;
};

class DispatcherSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(DispatcherSplitTest, SplitsAndChecks) {
    // No device is registered here, so the outcome depends on splitting and type lookup alone. A
    // heartbeat from an unregistered anchor is still recorded and raises no event.
    CoreEnv env;
    const SplitCase& c = GetParam();
    Dispatch(c.datagram);
    EXPECT_EQ(Records(env.traffic).size(), c.records);
    EXPECT_EQ(env.rx.total(), c.rxBytes);
    auto events = env.Events();
    if (c.event.empty()) {
        EXPECT_TRUE(events.empty());
    } else {
        // Must stop the test on a mismatch, since the next lines index element 0.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].code, c.event[0]);
        EXPECT_EQ(events[0].value[0], c.event[1]);
        EXPECT_EQ(events[0].value[1], c.event[2]);
        EXPECT_EQ(events[0].value[2], 0);
    }
}

// 7 bytes on the wire: 4 of header, 1 of body, 2 of checksum. The heartbeat below has 12 body
// bytes and so takes 18.
const Bytes kAck = testing::MakeFrame(kTypeAck, {0});
const Bytes kHeartbeat = testing::HeartbeatFrame(5, 0x1A01, 0);

// A whole frame is kept from 6 bytes up. A remainder that its length byte overruns is recorded
// with event -11 from 8 bytes up and dropped silently below that. With length byte 40 and 24 bytes
// left, the event carries 40 and 24 - 6 = 18; with 8 left it carries 40 and 2. Splitting ends at
// the first position without the magic bytes, so a good frame behind garbage is lost. An unrouted
// type is recorded and raises -12 with the type code, for example 0x42 = 66.
INSTANTIATE_TEST_SUITE_P(
    Buffers, DispatcherSplitTest,
    ::testing::Values(
        SplitCase{"FramePlusFiveStrayBytes", Concat({kHeartbeat, Bytes{1, 2, 3, 4, 5}}), 1, {}, 18},
        SplitCase{"LoneSevenByteAckIsKept", kAck, 1, {}, 7},
        SplitCase{"SixByteEmptyFrameIsKept", testing::MakeFrame(kTypeAck, {}), 1, {}, 6},
        SplitCase{"FiveBytesDropped", Bytes{0x51, 0x4D, 0x66, 0, 0}, 0, {}, 0},
        SplitCase{"NoMagicDropsEverything", Concat({Bytes{0x00}, kHeartbeat}), 0, {}, 0},
        SplitCase{"BytesAfterGarbageAreNotSearched", Concat({kHeartbeat, Bytes{0x51, 0x00}, kHeartbeat}), 1, {}, 18},
        SplitCase{"OverrunRecordsRemainderAndRaisesEvent",
                  Concat({Bytes{0x51, 0x4D, 0x10, 40}, Bytes(20, 0xAA)}), 1, {-11, 40, 18}, 24},
        SplitCase{"OverrunAfterGoodFrame", Concat({kAck, Bytes{0x51, 0x4D, 0x10, 40, 0, 0, 0, 0}}), 2, {-11, 40, 2}, 15},
        SplitCase{"SevenByteRemainderThatIsNoWholeFrameIsDropped", Concat({kAck, Bytes{0x51, 0x4D, 0x10, 40, 0, 0, 0}}),
                  1, {}, 7},
        SplitCase{"SixByteDatagramThatIsNoWholeFrameIsDropped", Bytes{0x51, 0x4D, 0x10, 2, 0, 0}, 0, {}, 0},
        SplitCase{"TwoLoneAcksInOneDatagram", Concat({kAck, testing::MakeFrame(kTypeAck, {})}), 2, {}, 13},
        SplitCase{"AposReqIsUnknown", Body(4).frame(kTypeAposReq), 1, {-12, 66, 0}, 10},
        SplitCase{"SentOnlyTypesAreUnknownWhenReceived", Body(40).frame(kTypeRunParam), 1, {-12, 0x72, 0}, 46},
        SplitCase{"UnlistedType", Body(0).frame(0x99), 1, {-12, 0x99, 0}, 6},
        SplitCase{"EmptyDatagram", Bytes{}, 0, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DispatcherNullTest, NullOrNegativeBuffersAreIgnored) {
    CoreEnv env;
    DispatchFrames(nullptr, 100, 0);
    std::uint8_t b[8] = {0x51, 0x4D, 0x66, 1, 0, 0, 0, 0};
    // The buffer starts with a complete 7-byte frame, so the negative count is the one reason to
    // ignore it.
    DispatchFrames(b, -5, 0);
    EXPECT_EQ(env.traffic.writeCount(), 0u);
    EXPECT_EQ(env.rx.total(), 0u);
}

TEST_F(DispatcherTest, WithoutRegistryFramesAreRecordedButNotRouted) {
    // The devices stay alive in env, so the tag can still be inspected. Recording and the
    // unknown-type event must work without a registry; only the position update is lost.
    g_registry.store(nullptr);
    Dispatch(testing::PosFloatFrame(1, 0x2B01, 1, 2, 3));
    Dispatch(Body(0).frame(0x99));
    EXPECT_EQ(env.traffic.writeCount(), 2u);
    EXPECT_EQ(tag->positions.writeCount(), 0u);
    EXPECT_EQ(tag->online, 0);
    ASSERT_EQ(env.Events().size(), 1u);
    EXPECT_EQ(env.Events()[0].code, -12);
}

TEST_F(DispatcherTest, FrameShorterThanItsFieldsIsRecordedButNotRouted) {
    // A POS float frame whose length byte covers only 10 of its 26 body bytes.
    Bytes shortFrame = Body(10).u16(4, 1).u64(6, 0x2B01).frame(kTypePosFloat);
    // Builder offsets count from the start of the frame: the id at 6 to 13 ends exactly with the
    // 10-byte body that starts at 4. The tag could therefore be looked up, but the missing
    // coordinates must keep the whole frame from being routed.
    Dispatch(shortFrame);
    EXPECT_EQ(env.traffic.writeCount(), 1u);
    EXPECT_EQ(tag->positions.writeCount(), 0u);
    EXPECT_EQ(tag->online, 0);
    EXPECT_TRUE(env.Events().empty());
}

// The shortest length byte that covers a routed type's fields, and one less: the checksum must
// never be read as the last field.
struct CoverCase {
    const char* name;
    std::uint8_t type;
    std::vector<std::uint8_t> body;  // all fields present
    bool touchesTag;                  // else the anchor
};

class DispatcherCoverTest : public ::testing::TestWithParam<CoverCase> {};

TEST_P(DispatcherCoverTest, RoutesOnlyWhenTheLengthByteCoversTheFields) {
    const CoverCase& c = GetParam();
    // ReceivedFieldsSize includes the 4 header bytes. For POS float it gives 30, so the body needs
    // 26. The assertion below keeps the table in step with that function.
    const int need = ReceivedFieldsSize(c.type) - 4;
    ASSERT_EQ(static_cast<int>(c.body.size()), need);
    for (int length : {need - 1, need}) {
        SCOPED_TRACE(length);
        // A new environment per length, so lastHeard starts at 0 and a value of 77 can come from
        // this dispatch alone.
        CoreEnv env;
        QmAnchor* anchor = env.AddAnchor(0x1A01);
        QmTag* tag = env.AddTag(0x2B01);
        Bytes body(c.body.begin(), c.body.begin() + length);
        // The shortened body is wrapped again as a complete frame, so it passes the splitter and
        // is recorded; what differs is whether its fields are covered.
        Dispatch(testing::MakeFrame(c.type, body), 77);
        EXPECT_EQ(env.traffic.writeCount(), 1u);
        const std::uint32_t heard = c.touchesTag ? tag->lastHeard : anchor->lastHeard;
        EXPECT_EQ(heard, length == need ? 77u : 0u);
    }
}

// Strips the 4 header and 2 checksum bytes; the frame must have at least those 6.
Bytes BodyOf(const Bytes& frame) { return Bytes(frame.begin() + 4, frame.end() - 2); }

// QiRSP sets the bytes at 12 and 13 to 1 because a zero mode is not routed even when the body is
// long enough.
INSTANTIATE_TEST_SUITE_P(
    Types, DispatcherCoverTest,
    ::testing::Values(
        CoverCase{"TOF", kTypeTof, BodyOf(testing::TofFrame(1, 0x2B01, 0x1A01, 100)), true},
        CoverCase{"TOA", kTypeToa, BodyOf(Body(38).u64(6, 0x2B01).u64(14, 0x1A01).frame(kTypeToa)), true},
        CoverCase{"SYNC", kTypeSync, BodyOf(Body(35).u64(6, 0x1A01).frame(kTypeSync)), false},
        CoverCase{"REG", kTypeReg, BodyOf(Body(12).u64(4, 0x1A01).frame(kTypeReg)), false},
        CoverCase{"POSInteger", kTypePosInt, BodyOf(Body(12).u16(6, 0x2B01).frame(kTypePosInt)), true},
        CoverCase{"QiRSP", kTypeQueryInfo, BodyOf(Body(12).u64(4, 0x1A01).u8(12, 1).u8(13, 1).frame(kTypeQueryInfo)),
                  false},
        CoverCase{"POSFloat", kTypePosFloat, BodyOf(testing::PosFloatFrame(1, 0x2B01, 1, 2, 3)), true},
        CoverCase{"HEARTBEATING", kTypeHeartbeat, BodyOf(testing::HeartbeatFrame(1, 0x1A01, 0)), false},
        CoverCase{"DISCOVERYRSP", kTypeDiscovery, BodyOf(Body(14).u64(4, 0x1A01).frame(kTypeDiscovery)), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatcherTest, WrongChecksumIsAcceptedLikeARightOne) {
    Bytes f = testing::PosFloatFrame(1, 0x2B01, 1.5f, 2.5f, 0.3f);
    // XOR with a non-zero value is sure to change both checksum bytes, whatever they were.
    f[f.size() - 1] ^= 0xFF;
    f[f.size() - 2] ^= 0x5A;
    Dispatch(f, 9);
    EXPECT_EQ(env.traffic.writeCount(), 1u);
    EXPECT_EQ(tag->positions.writeCount(), 1u);
    EXPECT_EQ(tag->lastHeard, 9u);
}

TEST_F(DispatcherTest, LongerBodiesIgnoreTheirExtraBytes) {
    Body b(40);
    // The fields end at offset 29, while the 40-byte body runs to offset 43, where the last filler
    // byte is set.
    b.u16(4, 3).u64(6, 0x2B01).f32(14, 4.5f).f32(18, 1.0f).f32(22, 0.5f).f32(26, 0.25f).u8(43, 0xEE);
    Dispatch(b.frame(kTypePosFloat));
    ASSERT_EQ(tag->positions.writeCount(), 1u);
    EXPECT_DOUBLE_EQ(tag->x, 4.5);
}

TEST_F(DispatcherTest, ConditionalRoutes) {
    // QiRSP with mode 0, TAGCONTROLRSP with status 1: recorded, nothing else.
    Dispatch(Body(12).u64(4, 0x1A01).u8(12, 0).u8(13, 5).u16(14, 100).frame(kTypeQueryInfo));
    // A body of 9 holds the id at 4 to 11 and the status at 12. Status 1 leaves the devices alone.
    Dispatch(Body(9).u64(4, 0x2B01).u8(12, 1).frame(kTypeTagControl));
    EXPECT_EQ(env.traffic.writeCount(), 2u);
    EXPECT_EQ(anchor->online, 0);
    EXPECT_EQ(anchor->mode, 0u);
    // QiRSP with both non-zero updates the anchor.
    Dispatch(Body(12).u64(4, 0x1A01).u8(12, 2).u8(13, 5).u16(14, 100).frame(kTypeQueryInfo), 55);
    EXPECT_EQ(anchor->mode, 2u);
    EXPECT_EQ(anchor->type, 5);
    EXPECT_EQ(anchor->ccp, 100u);
    EXPECT_EQ(anchor->lastHeard, 55u);
}

TEST_F(DispatcherTest, IntegerPositionPassesThroughSinglePrecision) {
    Dispatch(Body(12).u16(4, 9).u16(6, 0x2B01).i16(8, -150).i16(10, 320).i16(12, 0).i16(14, 5000).frame(kTypePosInt));
    ASSERT_EQ(tag->positions.writeCount(), 1u);
    const PositionEntry& e = tag->positions.at(0);
    // Coordinates arrive as hundredths and the azimuth as ten-thousandths: -150 becomes -1.5 and
    // 5000 becomes 0.5. 320 becomes 3.2, which float cannot hold exactly, so the expected value is
    // rounded to float before it is widened; comparing with the double 3.2 would fail.
    EXPECT_EQ(Val(e.x), static_cast<double>(static_cast<float>(-1.5)));
    EXPECT_EQ(Val(e.y), static_cast<double>(static_cast<float>(3.2)));
    EXPECT_EQ(Val(e.z), 0.0);
    EXPECT_EQ(Val(e.azimuth), 0.5f);
    EXPECT_EQ(Val(e.sequence), 9);
    EXPECT_EQ(tag->y, static_cast<double>(3.2f));
}

TEST_F(DispatcherTest, HeartbeatAndDiscoveryUpdateTheAnchor) {
    Dispatch(testing::HeartbeatFrame(258, 0x1A01, 7), 10);
    EXPECT_EQ(anchor->heartbeatStatus, 7);
    EXPECT_EQ(anchor->firstHeard, 10u);
    const std::uint8_t ip[4] = {192, 168, 1, 10};
    Dispatch(Body(14).u64(4, 0x1A01).u16(12, 9000).u32(14, ReadU32(ip)).frame(kTypeDiscovery), 20);
    EXPECT_EQ(anchor->port, 9000);
    // The address bytes 192, 168, 1, 10 are read low byte first, giving 0x0A01A8C0. firstHeard
    // keeps the heartbeat's stamp while lastHeard moves on.
    EXPECT_EQ(anchor->ipAddress, 0x0A01A8C0u);
    EXPECT_EQ(anchor->firstHeard, 10u);
    EXPECT_EQ(anchor->lastHeard, 20u);
}

struct QualityCase {
    std::uint16_t f1, f2, f3, c, n;
};

class SignalQualityDegenerateTest : public ::testing::TestWithParam<QualityCase> {};

// A zero n would divide by zero, and a zero c or three zero f values would put zero into the
// logarithm or its divisor. These inputs must yield 0 and never reach the conversion to an
// integer.
TEST_P(SignalQualityDegenerateTest, GivesZero) {
    const auto& q = GetParam();
    EXPECT_EQ(SignalQuality(q.f1, q.f2, q.f3, q.c, q.n), 0);
}

INSTANTIATE_TEST_SUITE_P(Degenerate, SignalQualityDegenerateTest,
                         ::testing::Values(QualityCase{1, 2, 3, 100, 0}, QualityCase{1, 2, 3, 0, 100},
                                           QualityCase{0, 0, 0, 100, 100}, QualityCase{0, 0, 0, 0, 0}));

TEST(SignalQualityTest, AgreesWithBothPowerEstimatesOverManyInputs) {
    // The figure is computed with one logarithm; it must truncate to the same integer as the
    // difference of the two power estimates, each with its own constant.
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    // A xorshift generator with a fixed seed, so a failing input turns up again on the next run. A
    // bound of 65536 still fits the 16-bit result.
    auto next = [&state](std::uint32_t bound) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::uint16_t>(state % bound);
    };
    int mismatches = 0;
    for (int k = 0; k < 200000; ++k) {
        const bool typical = (k & 1) != 0;  // diagnostics as receivers report them, or anything
        const std::uint16_t f1 = next(typical ? 8000 : 65536), f2 = next(typical ? 8000 : 65536),
                            f3 = next(typical ? 8000 : 65536);
        // Adding 1 keeps c and n out of the zero cases tested above; the largest draw, 65534,
        // becomes 65535 without wrapping.
        const std::uint16_t c = static_cast<std::uint16_t>(1 + next(typical ? 8000 : 65535));
        const std::uint16_t n = static_cast<std::uint16_t>(1 + next(typical ? 1024 : 65535));
        const double amp = static_cast<double>(f1) * f1 + static_cast<double>(f2) * f2 + static_cast<double>(f3) * f3;
        if (amp == 0) continue;
        const double nn = static_cast<double>(n) * n;
        const double prx = 10 * std::log10(c * 131072.0 / nn) - 121.73999786376953;
        const double pfp = 10 * std::log10(amp / nn) - 121.74;
        // nn cancels in the difference, leaving 10 * log10(c * 131072 / amp) plus about 0.0000021
        // from the two constants. That small rest can decide a truncation near a whole number.
        // Mismatches are all counted, but just the first four are printed.
        if (SignalQuality(f1, f2, f3, c, n) != static_cast<std::int32_t>(prx - pfp) && ++mismatches < 5)
            ADD_FAILURE() << f1 << " " << f2 << " " << f3 << " " << c << " " << n;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(SignalQualityTest, MatchesTheReceivePowerFormula) {
    const double f = 3000, c = 2000, n = 200;
    double prx = 10 * std::log10(c * 131072 / (n * n)) - 121.73999786376953;
    double pfp = 10 * std::log10((3 * f * f) / (n * n)) - 121.74;
    // 2000 * 131072 = 262144000 over 3 * 3000 * 3000 = 27000000 is about 9.71, or 9.87 dB. The
    // result is 9, as the conversion truncates and does not round.
    EXPECT_EQ(SignalQuality(3000, 3000, 3000, 2000, 200), static_cast<std::int32_t>(prx - pfp));
    // Extreme but valid diagnostics stay finite.
    EXPECT_EQ(SignalQuality(1, 0, 0, 65535, 1), static_cast<std::int32_t>(10 * std::log10(65535.0 * 131072) -
                                                                           121.73999786376953 + 121.74));
}

}  // namespace
}  // namespace ostrel
