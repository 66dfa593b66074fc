// Frame texts: the wide list text, the recording line and its time prefix.
#include "protocol/render.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cinttypes>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "app/clock.h"
#include "app/text.h"
#include "protocol/wire.h"
#include "records/record_queue.h"
#include "support/comma_locale.h"

namespace ostrel {
namespace {

// Little-endian body builder.
struct Body {
    std::vector<std::uint8_t> v;
    // Keeps the low 8 bits and returns the builder, so the fields of a body can be chained in wire
    // order.
    Body& u8(unsigned x) {
        v.push_back(static_cast<std::uint8_t>(x));
        return *this;
    }
    // Low byte first: 0x0201 is appended as 01 02.
    Body& u16(unsigned x) { return u8(x & 0xFF).u8((x >> 8) & 0xFF); }
    // Goes through int16_t and uint16_t so that negative values keep their two's complement bits:
    // -1 is appended as FF FF.
    Body& i16(int x) { return u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(x))); }
    Body& u16be(unsigned x) { return u8((x >> 8) & 0xFF).u8(x & 0xFF); }
    Body& u32(std::uint32_t x) { return u16(x & 0xFFFF).u16(x >> 16); }
    Body& i32(std::int32_t x) { return u32(static_cast<std::uint32_t>(x)); }
    Body& u64(std::uint64_t x) { return u32(static_cast<std::uint32_t>(x)).u32(static_cast<std::uint32_t>(x >> 32)); }
    // Copies the bit pattern and does not convert the value: 1.5f is 0x3FC00000 and goes out as 00
    // 00 C0 3F.
    Body& f32(float x) {
        std::uint32_t u;
        std::memcpy(&u, &x, 4);
        return u32(u);
    }
    Body& f64(double x) {
        std::uint64_t u;
        std::memcpy(&u, &x, 8);
        return u64(u);
    }
    // For fields that are not little-endian numbers, such as the heartbeat sequence and the
    // address bytes.
    Body& bytes(std::initializer_list<unsigned> list) {
        for (unsigned b : list) u8(b);
        return *this;
    }
    // Adds no terminator, so a url runs to the end of the body unless a test appends a NUL itself.
    Body& text(const std::string& s) {
        for (char c : s) u8(static_cast<unsigned char>(c));
        return *this;
    }
};

// A whole frame of exactly L + 6 bytes (the vector holds nothing more, so ASan sees overreads).
std::vector<std::uint8_t> Frame(std::uint8_t type, const Body& body) {
    std::vector<std::uint8_t> f(body.v.size() + kFrameOverhead);
    // An empty body may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!body.v.empty()) std::memcpy(f.data() + 4, body.v.data(), body.v.size());
    // Called after the body is in place, because it gets the finished buffer and adds what
    // surrounds the body. The length byte wraps above 255; the longest body in these tests, 30
    // SETTRACK points, is 5 + 30 * 8 = 245 bytes.
    FinishFrame(f.data(), type, static_cast<std::uint8_t>(body.v.size()));
    return f;
}

// Longer than any text rendered here, so Text returns the uncut form that the tests of cutting
// compare against.
constexpr int kWideCap = 4096;

// Wide text as Latin-1 narrow string (every character of these texts is below U+0100).
std::string Text(const std::vector<std::uint8_t>& f, int sent, int count = -1) {
    std::vector<char16_t> out(kWideCap);
    // A negative count stands for the whole frame.
    int n = RenderMessageText(f.data(), count < 0 ? static_cast<int>(f.size()) : count, sent, out.data(), kWideCap);
    std::string s;
    for (int i = 0; i < n; ++i) {
        // EXPECT and not ASSERT, since a function that returns a value cannot use the fatal form.
        // A character above 0xFF would be mangled by the narrowing below.
        EXPECT_LT(out[i], 0x100) << "at " << i;
        s.push_back(static_cast<char>(out[i]));
    }
    return s;
}

// The record the dispatcher's path makes of a frame: pushed through a real queue.
RecordSlot Record(const std::vector<std::uint8_t>& f, std::uint32_t stamp, std::uint32_t kind = kKindReceivedFrame) {
    RecordQueue q(4);
    // Push shortens frames above 54 bytes and gives them another kind, so the record may differ
    // from the arguments; one test below relies on that.
    q.Push(kind, stamp, f.data(), static_cast<int>(f.size()));
    RecordSlot r{};
    // The first push into a new queue has absolute index 0. The slot is returned by value because
    // the queue ends with this function.
    EXPECT_TRUE(q.ReadAbsolute(0, r));
    return r;
}

// The recording line, checked for its bounds; "" when there is none.
std::string Line(const RecordSlot& r) {
    // Leaves 16 guard characters behind the largest permitted line, so a write past the limit is
    // detected and stays inside the array.
    std::array<char, kLogLineMax + 16> out;
    out.fill('#');
    int n = RenderLogLine(&r, out.data());
    EXPECT_GE(n, 0);
    EXPECT_LE(n, kLogLineMax);
    // Starts at the returned length and not at kLogLineMax: the renderer may not use the rest of
    // the buffer as scratch space either.
    for (std::size_t i = static_cast<std::size_t>(n); i < out.size(); ++i)
        EXPECT_EQ(out[i], '#') << "written past the line at " << i;
    if (n > 0) {
        EXPECT_GE(n, 2);
        EXPECT_EQ(out[n - 2], '\r');
        EXPECT_EQ(out[n - 1], '\n');
    }
    // The line has no terminator, so its length has to be passed on.
    return std::string(out.data(), static_cast<std::size_t>(n));
}

// Lets a test name an origin by its calendar fields, with month 12 for December, so the expected
// text can be read straight off the call.
std::int64_t LocalMs(int y, int mo, int d, int h, int mi, int s, int ms) {
    LocalTime t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    t.millisecond = ms;
    return LocalTimeToEpochMs(t);
}

// Pins the clock origin, so a record with stamp 0 always prints as 2026-12-21 02:52:02.123. The
// origin is shared by the whole program; the former value is put back after each test, or tests
// that run later would see the pinned one.
class RenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = ClockOriginLocalMs();
        SetClockOriginForTest(LocalMs(2026, 12, 21, 2, 52, 2, 123));
    }
    void TearDown() override { SetClockOriginForTest(saved_); }
    std::int64_t saved_ = 0;
};

// sent picks between the two forms that some type codes have: 0x50 reads as QiRSP when received
// and as QUERYINFO when sent.
struct FormatCase {
    const char* name;
    std::vector<std::uint8_t> frame;
    int sent;
    std::string text;
    bool logLine;  // the recording file carries this type
};

std::vector<FormatCase> FormatCases() {
    // Eight different bytes, so a wrong byte order or a dropped byte shows in the text.
    const std::uint64_t big = 0x1122334455667788ULL;
    // Rows with a less obvious result: TAGCONTROL bytes read as received show status 171, because
    // the ninth body byte is 0xAB, the low byte of 0x12AB. The heartbeat sequence is big-endian,
    // so 01 02 gives 258, while its status is little-endian, so 0x0201 gives 513. APOSRSP prints h
    // unsigned, turning -5 into 65531. A float of 0.125 is an exact tie and prints as 0.12. A url
    // ends at the first NUL, with control bytes shown as question marks. Types without a text give
    // an empty string.
    return {
        {"TOF", Frame(0x10, Body().u16(65535).u64(big).u64(0xA).u16(350).u16(0).u16(1).u16(2).u16(3).u16(4).u16(5)),
         0, "TOF{sequence: 65535, tagid: 1122334455667788, anchorid: A, range: 350 cm}", true},
        {"TOA", Frame(0x11, Body().u16(7).u64(0x1001).u64(0x2002).f64(1.5).u8(200).u8(99).u16(1).u16(2).u16(3).u16(4).u16(5)),
         0, "TOA{sequence: 7, tagid: 1001, anchorid: 2002, toa: 1.500000000000000, soskey: 200, vbat: 99}", true},
        {"SOS", Frame(0x12, Body().u16(3).u64(~0ULL).u64(0).u8(1)), 0,
         "SOS{sequence: 3, tagid: FFFFFFFFFFFFFFFF, anchorid: 0, soskey: 1}", true},
        {"SYNC", Frame(0x13, Body().u16(9).u64(0x11).u64(0x22).u8(2).u64(0xABCDEF0123ULL).u64(1)), 0,
         "SYNC{sequence: 9, slaverid: 11, masterid: 22, status: 2, timeTxs: ABCDEF0123, timeRxs: 1}", true},
        {"TAGCONTROLRSP", Frame(0x1C, Body().u64(0xBEEF).u8(0)), 0, "TAGCONTROLRSP{tagid: BEEF, status: 0}", false},
        {"TAGCONTROL", Frame(0x1C, Body().u64(0xBEEF).u64(0x12AB).u8(5).u8(3)), 1,
         "TAGCONTROL{tagid: BEEF, anchorid: 12AB, tps: 5, slot: 3}", false},
        {"TAGCONTROL bytes received", Frame(0x1C, Body().u64(0xBEEF).u64(0x12AB).u8(5).u8(3)), 0,
         "TAGCONTROLRSP{tagid: BEEF, status: 171}", false},
        {"REG", Frame(0x20, Body().u64(0xA1).u8(1).u8(2).u16(1000)), 0,
         "REG{anchorid: A1, mode: 1, type: 2, syncInterval: 1000 ms}", false},
        {"REG sent flag", Frame(0x20, Body().u64(0xA1).u8(1).u8(2).u16(1000)), 1,
         "REG{anchorid: A1, mode: 1, type: 2, syncInterval: 1000 ms}", false},
        {"POS integer", Frame(0x40, Body().u16(5).u16(0xAB).i16(-150).i16(200).i16(0).i16(-31416)), 0,
         "POS{seq: 5, id: 00ab, x: -150, y: 200, z: 0, a: -31416}", true},
        {"IMU", Frame(0x41, Body().u16(1).u16(0xBEEF).i16(-1)), 0, "IMU{seq: 1, id: beef, a: -1}", true},
        {"APOSREQ", Frame(0x42, Body().u16(2).u16(0x0102).u16(0x0304)), 0, "APOSREQ{seq: 2, id: 0102, rsv: 772}",
         true},
        {"APOSRSP", Frame(0x43, Body().u16(0).i16(-5).u8(2).u16(1).i16(1).i16(2).i16(3).u16(2).i16(4).i16(5).i16(6)),
         1, "APOSRSP{seq: 0, h: 65531, n: 2, ......}", true},
        {"WSD", Frame(0x47, Body().u16(1).u16(0x42).u8(2).i32(100).i16(-1).i16(2).i16(-3).i32(INT32_MIN).i16(32767).i16(-32768).i16(0)),
         0, "WSD{seq: 1, id: 0042, num: 2, {ticks: 100, vl: -1, vr: 2, va: -3}, {ticks: -2147483648, vl: 32767, vr: -32768, va: 0}}",
         true},
        {"WSD num 0", Frame(0x47, Body().u16(1).u16(0x42).u8(0)), 0, "WSD{seq: 1, id: 0042, num: 0}", true},
        {"SETTRACK", Frame(0x48, Body().u16(0).u16(7).u8(2).i16(100).i16(-200).i16(30).u16(0).i16(1).i16(2).i16(3).u16(65535)),
         1, "SETTRACK{seq: 0, id: 0007, num: 2, {x: 100, y: -200, z: 30, t: 0}, {x: 1, y: 2, z: 3, t: 65535}}", false},
        {"QiRSP", Frame(0x50, Body().u64(0xA1).u8(1).u8(2).u16(1000)), 0,
         "QiRSP{anchorid: A1, mode: 1, type: 2, syncInterval: 1000 ms}", false},
        {"QUERYINFO", Frame(0x50, Body().u64(0xA1).u8(1).u8(2).u16(1000)), 1, "QUERYINFO{anchorid: A1}", false},
        {"ACK", Frame(0x66, Body().u8(0)), 0, "ACK{status: 0}", false},
        {"POS float", Frame(0x70, Body().u16(300).u64(0x1234).f32(1.5f).f32(-2.25f).f32(0.125f).f32(3.14159f)), 0,
         "POS{sequence: 300, id: 1234, x: 1.50, y: -2.25, z: 0.12, azimuth: 3.14}", true},
        {"HEARTBEATING 0x00 0x05", Frame(0xA0, Body().bytes({0x00, 0x05}).u64(0xA5).u16(1)), 0,
         "HEARTBEATING{sequence: 5, anchorid: A5, status: 1}", false},
        {"HEARTBEATING 0x01 0x02", Frame(0xA0, Body().bytes({0x01, 0x02}).u64(0xA5).u16(0x0201)), 0,
         "HEARTBEATING{sequence: 258, anchorid: A5, status: 513}", false},
        {"DISCOVERYRSP", Frame(0xA1, Body().u64(0xA5).u16(44333).bytes({192, 168, 1, 10})), 0,
         "DISCOVERYRSP{anchorid: A5, anchorip: 0x0A01A8C0, anchorport: 44333}", false},
        {"DISCOVERYRSP small address", Frame(0xA1, Body().u64(0xA5).u16(1).bytes({1, 0, 0, 0})), 0,
         "DISCOVERYRSP{anchorid: A5, anchorip: 0x00000001, anchorport: 1}", false},
        {"DISCOVERY", Frame(0xA1, Body().u16(1).u16(44333).bytes({192, 168, 1, 10})), 1,
         "DISCOVERY{sequence: 1, port: 44333, ip: 192.168.1.10}", false},
        {"RESETRSP", Frame(0xB0, Body().u64(0xA5).u8(3)), 0, "RESETRSP{anchorid: A5, delay: 3}", false},
        {"RESET", Frame(0xB0, Body().u64(0xA5)), 1, "RESET{anchorid: A5}", false},
        {"UPDATERSP", Frame(0xB1, Body().u64(0xA5).u8(250)), 0, "UPDATERSP{anchorid: A5, delay: 250}", false},
        {"UPDATE", Frame(0xB1, Body().u64(0xA5).text("http://h/fw.bin")), 1,
         "UPDATE{anchorid: A5, url: http://h/fw.bin}", false},
        {"UPDATE control bytes and NUL", Frame(0xB1, Body().u64(0xA5).text("a\tb").u8(0x7F).u8(0x85).u8(0xE9).u8(0).text("zz")),
         1, "UPDATE{anchorid: A5, url: a?b??\xE9}", false},
        {"UPDATE without url", Frame(0xB1, Body().u64(0xA5)), 1, "UPDATE{anchorid: A5, url: }", false},
        {"DEFAULTRSP", Frame(0xB2, Body().u64(0xA5).u8(0)), 0, "DEFAULTRSP{anchorid: A5, delay: 0}", false},
        {"DEFAULT", Frame(0xB2, Body().u64(0xA5)), 1, "DEFAULT{anchorid: A5}", false},
        {"RUNPARAM", Frame(0x72, Body().u64(1)), 1, "", false},
        {"unknown 0x00", Frame(0x00, Body().u8(1)), 0, "", false},
        {"unknown 0xFF", Frame(0xFF, Body()), 0, "", false},
    };
}

TEST_F(RenderTest, EveryTypeRendersItsFormatInTextAndRecordingLine) {
    for (const FormatCase& c : FormatCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text(c.frame, c.sent), c.text);
        // A frame above the payload limit would be stored as a fragment and give no line, which
        // would look like a type that is not recorded.
        ASSERT_LE(c.frame.size(), static_cast<std::size_t>(kRecordPayloadMax));
        const RecordSlot r = Record(c.frame, 0);
        // Stamp 0 prints the pinned origin. The record is stored as received even where the row
        // renders the sent form; APOSRSP is the one such row with a line, so its text must be the
        // same in both forms.
        EXPECT_EQ(Line(r), c.logLine ? "2026-12-21 02:52:02.123 " + c.text + "\r\n" : std::string());
    }
}

TEST_F(RenderTest, RecordTextTakesTheFormFromTheKind) {
    // The two forms of 0x50 differ for the same bytes, so the text reveals which one was taken.
    // Kinds that are not frames must give nothing, although the payload here would parse as one.
    const auto f = Frame(0x50, Body().u64(0xA1).u8(1).u8(2).u16(1000));
    const struct {
        std::uint32_t kind;
        const char* text;
    } cases[] = {
        {kKindReceivedFrame, "QiRSP{anchorid: A1, mode: 1, type: 2, syncInterval: 1000 ms}"},
        {kKindSentFrame, "QUERYINFO{anchorid: A1}"},
        {kKindEvent, ""},
        {kKindTofSamples, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const RecordSlot r = Record(f, 0, c.kind);
        char16_t out[128];
        const int n = RenderRecordText(r, out, 128);
        EXPECT_EQ(std::u16string(out, static_cast<std::size_t>(n)), AsciiToUtf16(c.text));
    }
}

TEST_F(RenderTest, AcceptanceOfTheWideRenderer) {
    const auto f = Frame(0x66, Body().u8(7));  // 7 bytes, "ACK{status: 7}"
    // A frame is accepted when count equals its length byte plus 6, here 1 + 6 = 7. The extra byte
    // really exists in this copy, so the call with count 8 stays inside its buffer and is refused
    // for the mismatch alone.
    auto withTrailing = f;
    withTrailing.push_back(0);
    auto badMagic = f;
    badMagic[1] = 0x4E;
    const struct {
        const char* name;
        const std::uint8_t* bytes;
        int count;
        int capacity;
        bool nullOut;
        int result;
    } cases[] = {
        {"whole frame", f.data(), 7, 64, false, 14},
        {"null bytes", nullptr, 7, 64, false, 0},
        {"trailing byte", withTrailing.data(), 8, 64, false, 0},
        {"one byte short", f.data(), 6, 64, false, 0},
        {"below six bytes", f.data(), 5, 64, false, 0},
        {"negative count", f.data(), -1, 64, false, 0},
        {"wrong magic", badMagic.data(), 7, 64, false, 0},
        {"zero capacity", f.data(), 7, 0, false, 0},
        {"negative capacity", f.data(), 7, -5, false, 0},
        {"null output", f.data(), 7, 64, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<char16_t, 64> out;
        out.fill(u'#');
        EXPECT_EQ(RenderMessageText(c.bytes, c.count, 0, c.nullOut ? nullptr : out.data(), c.capacity), c.result);
        // A refused call returns 0 and must leave the whole buffer as it was; an accepted one
        // writes its 14 characters and no terminator.
        const int untouchedFrom = c.result;
        for (int i = untouchedFrom; i < 64; ++i) ASSERT_EQ(out[i], u'#') << i;
    }
}

TEST_F(RenderTest, RecordsThatHoldNoWholeFrameGiveNoTextAndNoLine) {
    // A 60-byte TOA-coded frame is cut to 54 bytes (kind 0x1001) on its way into the queue.
    Body big = Body().u16(1).u64(2).u64(3).f64(1.0).u8(0).u8(0).u16(0).u16(0).u16(0).u16(0).u16(0);
    while (big.v.size() < 54) big.u8(0);
    const auto f = Frame(0x11, big);
    ASSERT_EQ(f.size(), 60u);
    const RecordSlot cut = Record(f, 0);
    const std::uint32_t cutKind = cut.kind;  // packed fields: compare copies
    const int cutLength = cut.length;
    ASSERT_EQ(cutKind, static_cast<std::uint32_t>(kKindReceivedFragment));
    // 10 bytes plus the 54 payload bytes that were kept. The length byte still says 54 body bytes,
    // which a cut payload of 54 cannot hold along with header and checksum.
    ASSERT_EQ(cutLength, 64);
    char16_t out[512];
    EXPECT_EQ(RenderRecordText(cut, out, 512), 0);
    EXPECT_EQ(Line(cut), "");

    // A record whose length disagrees with the frame's length byte, or is out of range.
    const auto tof = Frame(0x10, Body().u16(1).u64(2).u64(3).u16(4).u16(0).u16(1).u16(2).u16(3).u16(4).u16(5));
    RecordSlot r = Record(tof, 0);
    // Shows that the untouched record does give a line, so the empty results below come from the
    // changed field.
    ASSERT_FALSE(Line(r).empty());
    // This TOF has 32 body bytes, so 38 on the wire and a correct record length of 48. 47 and 49
    // miss it by one, 0, 5 and 15 are below the 10 + 6 of the smallest frame, and 65 and 0xFFFF
    // claim more than a slot holds. A renderer that trusted them would read past the payload or
    // wrap when subtracting 10.
    for (int length : {0, 5, 15, r.length - 1, r.length + 1, 64, 65, 0xFFFF}) {
        SCOPED_TRACE(length);
        RecordSlot bad = r;
        bad.length = static_cast<std::uint16_t>(length);
        EXPECT_EQ(Line(bad), "");
        EXPECT_EQ(RenderRecordText(bad, out, 512), 0);
    }
    RecordSlot noMagic = r;
    noMagic.payload[0] = 0;
    EXPECT_EQ(Line(noMagic), "");
    // The cast merely supplies a non-null output; the null record is refused before anything is
    // written.
    EXPECT_EQ(RenderLogLine(nullptr, reinterpret_cast<char*>(out)), 0);
    EXPECT_EQ(RenderLogLine(&r, nullptr), 0);
}

// 30 points of 45 characters each after a 34-character header: the text passes 220 characters
// with the fifth point, so five are listed, then ", ..." and "}".
std::vector<std::uint8_t> SetTrack(int num, int present) {
    // num is what the frame claims and present is how many 8-byte points follow, so the two can
    // disagree.
    Body b = Body().u16(0).u16(1).u8(static_cast<unsigned>(num));
    for (int k = 0; k < present; ++k) b.i16(-32000).i16(-32000).i16(-32000).u16(65535);
    return Frame(0x48, b);
}

TEST_F(RenderTest, SetTrackListStopsAfterPassingTheSoftLimit) {
    const std::string header30 = "SETTRACK{seq: 0, id: 0001, num: 30";
    const std::string point = ", {x: -32000, y: -32000, z: -32000, t: 65535}";
    // The arithmetic behind the expected texts: after four points the text has 34 + 4 * 45 = 214
    // characters, still within 220, so a fifth is added. That makes 259, and the list stops. A
    // changed header or point width fails here first.
    ASSERT_EQ(header30.size(), 34u);
    ASSERT_EQ(point.size(), 45u);
    auto points = [&](int n) {
        std::string s;
        for (int k = 0; k < n; ++k) s += point;
        return s;
    };
    // Header for other counts. A one-digit num makes it 33 characters, and the limit is still
    // passed with the fifth point (213, then 258).
    const auto h = [](int num) { return "SETTRACK{seq: 0, id: 0001, num: " + std::to_string(num); };
    const struct {
        int num;
        int present;
        std::string text;
    } cases[] = {
        {30, 30, header30 + points(5) + ", ...}"},
        {5, 5, h(5) + points(5) + "}"},     // passes 220 with the last point: nothing elided
        {6, 6, h(6) + points(5) + ", ...}"},
        {4, 4, h(4) + points(4) + "}"},
        {0, 0, h(0) + "}"},
        // The count claims more points than the body holds: only whole points present show.
        {30, 3, header30 + points(3) + ", ...}"},
        {255, 0, h(255) + ", ...}"},
        {30, 10, header30 + points(5) + ", ...}"},
    };
    // The ellipsis means that fewer points are listed than num claims, whichever reason ended the
    // list. With 30 claimed and 3 present the text is just 169 characters long and the body has
    // run out; with 5 of 5 the limit is passed but nothing is missing.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.num << " of " << c.present);
        EXPECT_EQ(Text(SetTrack(c.num, c.present), 1), c.text);
    }
}

TEST_F(RenderTest, WsdListIsBoundedByTheBody) {
    // An entry takes 4 + 3 * 2 = 10 bytes. extraBytes adds a tail that is no whole entry: the 9
    // bytes of one row are one short of a third entry and must not be shown.
    auto wsd = [](int num, int present, int extraBytes) {
        Body b = Body().u16(1).u16(2).u8(static_cast<unsigned>(num));
        for (int k = 0; k < present; ++k) b.i32(k).i16(1).i16(2).i16(3);
        for (int k = 0; k < extraBytes; ++k) b.u8(0x7F);
        return Frame(0x47, b);
    };
    auto entries = [](int n) {
        std::string s;
        for (int k = 0; k < n; ++k) s += ", {ticks: " + std::to_string(k) + ", vl: 1, vr: 2, va: 3}";
        return s;
    };
    const struct {
        const char* name;
        int num, present, extra;
        std::string text;
    } cases[] = {
        {"all present", 3, 3, 0, "WSD{seq: 1, id: 0002, num: 3" + entries(3) + "}"},
        {"count larger than body", 255, 2, 0, "WSD{seq: 1, id: 0002, num: 255" + entries(2) + ", ...}"},
        {"partial last entry", 3, 2, 9, "WSD{seq: 1, id: 0002, num: 3" + entries(2) + ", ...}"},
        {"count smaller than body", 1, 3, 0, "WSD{seq: 1, id: 0002, num: 1" + entries(1) + "}"},
        {"no entries at all", 9, 0, 0, "WSD{seq: 1, id: 0002, num: 9, ...}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = wsd(c.num, c.present, c.extra);
        EXPECT_EQ(Text(f, 0), c.text);
        // The recording line exists only for frames that fit a record. The largest row, three
        // entries, is 5 + 30 + 6 = 41 bytes.
        if (f.size() <= static_cast<std::size_t>(kRecordPayloadMax)) {
            EXPECT_EQ(Line(Record(f, 0)), "2026-12-21 02:52:02.123 " + c.text + "\r\n");
        }
    }
    // A body too short to hold num itself: num reads as 0.
    EXPECT_EQ(Text(Frame(0x47, Body().u16(1).u16(2)), 0), "WSD{seq: 1, id: 0002, num: 0}");
}

TEST_F(RenderTest, FieldsPastTheBodyReadAsZero) {
    // These are whole frames with short bodies. The checksum follows directly after the body, so a
    // reader that ignored the length byte would show checksum bytes as field values. Missing bytes
    // count as zero one at a time and not field by field: the tagid bytes 11 22 33 give 332211.
    const struct {
        const char* name;
        std::vector<std::uint8_t> frame;
        int sent;
        std::string text;
    } cases[] = {
        {"TOF empty body", Frame(0x10, Body()), 0, "TOF{sequence: 0, tagid: 0, anchorid: 0, range: 0 cm}"},
        {"TOF partial tagid", Frame(0x10, Body().u16(9).bytes({0x11, 0x22, 0x33})), 0,
         "TOF{sequence: 9, tagid: 332211, anchorid: 0, range: 0 cm}"},
        {"TOA without toa", Frame(0x11, Body().u16(1).u64(2).u64(3)), 0,
         "TOA{sequence: 1, tagid: 2, anchorid: 3, toa: 0.000000000000000, soskey: 0, vbat: 0}"},
        {"SYNC without timestamps", Frame(0x13, Body().u16(1).u64(2).u64(3).u8(4)), 0,
         "SYNC{sequence: 1, slaverid: 2, masterid: 3, status: 4, timeTxs: 0, timeRxs: 0}"},
        {"DISCOVERYRSP without address", Frame(0xA1, Body().u64(5)), 0,
         "DISCOVERYRSP{anchorid: 5, anchorip: 0x00000000, anchorport: 0}"},
        {"APOSRSP empty body", Frame(0x43, Body()), 1, "APOSRSP{seq: 0, h: 0, n: 0, ......}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text(c.frame, c.sent), c.text);
    }
}

TEST_F(RenderTest, LongRecordingLinesAreCutAndStillEndInCrLf) {
    // WSD with four entries that all print at full width: 291 bytes uncut.
    Body w = Body().u16(65535).u16(0xFFFF).u8(4);
    // Each entry prints as 58 characters. With a header of 32 and the closing brace the text is 32
    // + 4 * 58 + 1 = 265, the 291 - 24 - 2 of the table. The frame itself has 51 bytes and so
    // still fits a record whole.
    for (int k = 0; k < 4; ++k) w.i32(INT32_MIN).i16(-32768).i16(-32768).i16(-32768);
    // TOA with a huge toa: %.15f has hundreds of digits.
    Body t = Body().u16(65535).u64(~0ULL).u64(~0ULL).f64(1e300).u8(255).u8(255).u16(0).u16(0).u16(0).u16(0).u16(0);
    // The largest finite magnitude prints 309 digits before the point, 15 after it and a sign, the
    // longest text a toa can take.
    Body m = Body().u16(65535).u64(~0ULL).u64(~0ULL).f64(-std::numeric_limits<double>::max()).u8(255).u8(255);
    for (int k = 0; k < 5; ++k) m.u16(0);
    const struct {
        const char* name;
        std::vector<std::uint8_t> frame;
        std::size_t fullText;
    } cases[] = {
        {"WSD four full entries", Frame(0x47, w), 291 - 24 - 2},
        {"TOA 1e300", Frame(0x11, t), 0},
        {"TOA -DBL_MAX", Frame(0x11, m), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = Text(c.frame, 0);
        // 0 in the table means that the full length is not checked.
        if (c.fullText != 0) {
            EXPECT_EQ(text.size(), c.fullText);
        }
        // Without this a shorter text would pass through uncut and the test would prove nothing.
        ASSERT_GT(text.size(), 234u);
        const std::string line = Line(Record(c.frame, 0));
        // 24 characters of time prefix, 234 of text and the two line-end characters make 260. The
        // text gives way, so that the line end always fits.
        ASSERT_EQ(line.size(), static_cast<std::size_t>(kLogLineMax));
        EXPECT_EQ(line.substr(0, 24), "2026-12-21 02:52:02.123 ");
        EXPECT_EQ(line.substr(24, 234), text.substr(0, 234));
        EXPECT_EQ(line.substr(258), "\r\n");
    }
}

TEST_F(RenderTest, WideTextIsCutToTheCapacity) {
    const auto settrack = SetTrack(30, 30);
    const auto ack = Frame(0x66, Body().u8(1));
    for (const auto* f : {&settrack, &ack}) {
        const std::string full = Text(*f, 1);
        ASSERT_FALSE(full.empty());
        const int len = static_cast<int>(full.size());
        // Lengths around len check the exact fit: with capacity len the whole text is written, as
        // no room is kept for a terminator. For the short ACK, 14 characters, the larger
        // capacities do not cut at all.
        for (int cap : {1, 2, 10, 100, 221, len - 1, len, len + 1, len + 50}) {
            if (cap <= 0) continue;
            SCOPED_TRACE(::testing::Message() << "capacity " << cap << " of " << len);
            // 8 guard characters follow the capacity, so an overrun is seen as a changed
            // character.
            std::vector<char16_t> out(static_cast<std::size_t>(cap) + 8, u'#');
            const int n = RenderMessageText(f->data(), static_cast<int>(f->size()), 1, out.data(), cap);
            // The result is the number of characters written, not the length the full text would
            // have.
            ASSERT_EQ(n, std::min(cap, len));
            for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], static_cast<char16_t>(full[i])) << i;
            for (std::size_t i = static_cast<std::size_t>(n); i < out.size(); ++i) ASSERT_EQ(out[i], u'#') << i;
        }
    }
}

TEST_F(RenderTest, UpdateUrlShowsLatin1Bytes) {
    // Bytes from 0xA0 up map to the code point of the same number, whereas 0x7F and 0x85 turn into
    // question marks in the table above.
    const auto f = Frame(0xB1, Body().u64(1).u8(0xE9).u8(0xFF).u8(0xA0));
    char16_t out[64];
    const int n = RenderMessageText(f.data(), static_cast<int>(f.size()), 1, out, 64);
    EXPECT_EQ(std::u16string(out, static_cast<std::size_t>(n)), u"UPDATE{anchorid: 1, url: \u00E9\u00FF\u00A0}");
}

TEST_F(RenderTest, NumbersMatchTheCLocalePrintf) {
    // The fixed-point forms must read exactly as printf prints them in the C locale.
    const double values[] = {0.0, -0.0, 0.1, 0.125, 0.375, 2.675, 1.005, -123.456, 1e-20, 5e-16, 123456789.123456789,
                             1e22, 4503599627370497.5, 1e300, std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    // snprintf is the reference here and follows LC_NUMERIC, so the decimal point has to be fixed
    // before the expected texts are made.
    std::setlocale(LC_NUMERIC, "C");
    for (double v : values) {
        SCOPED_TRACE(v);
        char expect[512];
        std::snprintf(expect, sizeof expect, "TOA{sequence: 0, tagid: 0, anchorid: 0, toa: %.15f, soskey: 0, vbat: 0}", v);
        EXPECT_EQ(Text(Frame(0x11, Body().u16(0).u64(0).u64(0).f64(v).u8(0).u8(0)), 0), expect);
        const float fv = static_cast<float>(v);
        // y is the negated value, which covers both signs in one pass; for 0.0 the expected text
        // is -0.00, as printf keeps the sign of zero.
        std::snprintf(expect, sizeof expect, "POS{sequence: 0, id: 0, x: %.2f, y: %.2f, z: %.2f, azimuth: %.2f}",
                      static_cast<double>(fv), static_cast<double>(-fv), 0.0, static_cast<double>(fv));
        EXPECT_EQ(Text(Frame(0x70, Body().u16(0).u64(0).f32(fv).f32(-fv).f32(0).f32(fv)), 0), expect);
    }
    // Identifiers: upper-case without leading zeros; short ids four lower-case digits.
    const std::uint64_t ids[] = {0, 1, 0xF, 0x10, 0xABCDEF, 0x8000000000000000ULL, ~0ULL};
    for (std::uint64_t id : ids) {
        SCOPED_TRACE(id);
        char expect[128];
        // Prints the digits without padding, so id 0 reads as a single 0.
        std::snprintf(expect, sizeof expect, "QUERYINFO{anchorid: %" PRIX64 "}", id);
        EXPECT_EQ(Text(Frame(0x50, Body().u64(id)), 1), expect);
        // The short form carries the low 16 bits: 0xABCDEF becomes cdef, and 1 becomes 0001.
        const unsigned shortId = static_cast<unsigned>(id & 0xFFFF);
        std::snprintf(expect, sizeof expect, "IMU{seq: 0, id: %.4x, a: 0}", shortId);
        EXPECT_EQ(Text(Frame(0x41, Body().u16(0).u16(shortId).i16(0)), 0), expect);
    }
}

TEST_F(RenderTest, FixedPointFormsMatchPrintfOverManyValues) {
    // Values spread over every magnitude the fields carry, including exact ties and the ranges
    // where a 64-bit scaled value no longer fits.
    std::setlocale(LC_NUMERIC, "C");
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    // A fixed seed makes the values the same on each run, so a mismatch can be reproduced.
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    // 0.125-like values are exact ties at two decimals, and 5e-16 lies next to the tie at the
    // fifteenth. Times 1e15, 18446.75 just exceeds 2^64 = 18446744073709551616, so it and its
    // neighbours lie on both sides of the 64-bit limit.
    std::vector<double> values = {0.005, 0.015, 0.025, 1.125, 18446.744073709551, 18446.75, 18447.0, 1e17, 9.5e-16,
                                  5e-16, 4.9e-16, 2.5e-15, 0.5, 1.5, 2.5};
    for (int k = 0; k < 20000; ++k) {
        const int exponent = static_cast<int>(next() % 90) - 60;  // 1e-60 .. 1e29
        // The top 53 bits over 2^53 give a fraction from 0 up to but not including 1, with each
        // bit exactly representable.
        const double mantissa = static_cast<double>(next() >> 11) / static_cast<double>(1ULL << 53);
        double v = mantissa * std::pow(10.0, exponent);
        if (next() & 1) v = -v;
        values.push_back(v);
        std::uint64_t bits = next();  // raw bit patterns, any exponent
        double raw;
        std::memcpy(&raw, &bits, sizeof raw);
        // Raw patterns can be infinity or NaN, which are left out here; the infinities have their
        // place in the previous test.
        if (std::isfinite(raw)) values.push_back(raw);
    }
    int mismatches = 0;
    for (double v : values) {
        char expect[512];
        std::snprintf(expect, sizeof expect, "TOA{sequence: 0, tagid: 0, anchorid: 0, toa: %.15f, soskey: 0, vbat: 0}", v);
        const std::string got = Text(Frame(0x11, Body().u16(0).u64(0).u64(0).f64(v).u8(0).u8(0)), 0);
        // The counter goes up only when the texts differ, and the first nine mismatches are
        // printed. Both comparisons share it, so a general failure does not flood the log.
        if (got != expect && ++mismatches < 10) ADD_FAILURE() << got << " != " << expect;
        const float fv = static_cast<float>(v);
        std::snprintf(expect, sizeof expect, "POS{sequence: 0, id: 0, x: %.2f, y: 0.00, z: 0.00, azimuth: 0.00}",
                      static_cast<double>(fv));
        const std::string gotPos = Text(Frame(0x70, Body().u16(0).u64(0).f32(fv).f32(0).f32(0).f32(0)), 0);
        if (gotPos != expect && ++mismatches < 10) ADD_FAILURE() << gotPos << " != " << expect;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(RenderTest, CommaLocaleDoesNotChangeNumbers) {
    // Held in a named object so that it lasts until the end of the test. With a decimal comma in
    // force, a renderer that formatted through the locale would print 1,50.
    const testing::CommaLocale locale;
    if (!locale.active()) GTEST_SKIP() << "no German or French locale available";

    // 1000.0 would also reveal a thousands separator taken from the locale.
    const auto pos = Frame(0x70, Body().u16(1).u64(2).f32(1.5f).f32(-0.25f).f32(1000.0f).f32(0.0f));
    EXPECT_EQ(Text(pos, 0), "POS{sequence: 1, id: 2, x: 1.50, y: -0.25, z: 1000.00, azimuth: 0.00}");
    const auto toa = Frame(0x11, Body().u16(1).u64(2).u64(3).f64(1.5).u8(0).u8(0));
    EXPECT_EQ(Line(Record(toa, 0)),
              "2026-12-21 02:52:02.123 TOA{sequence: 1, tagid: 2, anchorid: 3, toa: 1.500000000000000, soskey: 0, "
              "vbat: 0}\r\n");
}

TEST_F(RenderTest, StampTextFollowsTheClockOrigin) {
    const struct {
        std::int64_t origin;
        std::uint32_t stamp;
        const char* text;
    } cases[] = {
        {LocalMs(2026, 12, 21, 2, 52, 2, 123), 0, "2026-12-21 02:52:02.123"},
        {LocalMs(2026, 12, 21, 2, 52, 2, 123), 500000, "2026-12-21 03:00:22.123"},  // + 8 min 20 s
        {LocalMs(2026, 12, 21, 2, 52, 2, 123), 877, "2026-12-21 02:52:03.000"},
        {LocalMs(2026, 12, 21, 2, 52, 2, 123), 876, "2026-12-21 02:52:02.999"},
        {LocalMs(2026, 12, 31, 23, 59, 59, 500), 500, "2027-01-01 00:00:00.000"},
        {LocalMs(2028, 2, 28, 23, 59, 59, 999), 1, "2028-02-29 00:00:00.000"},
        {LocalMs(2026, 1, 1, 0, 0, 0, 0), 0xFFFFFFFFu, "2026-02-19 17:02:47.295"},  // the stamp's last value
        {LocalMs(1969, 12, 31, 23, 59, 59, 0), 999, "1969-12-31 23:59:59.999"},   // before 1970
        {LocalMs(1969, 12, 31, 23, 59, 59, 0), 1000, "1970-01-01 00:00:00.000"},
    };
    // 123 + 877 = 1000 carries into the next second, while 876 stops at .999. The largest stamp,
    // 4294967295 ms, is 49 days, 17:02:47.295, which takes 1 January to 19 February. Where the
    // millisecond count is negative, the split into seconds and milliseconds has to round down, or
    // the milliseconds would come out wrong.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SetClockOriginForTest(c.origin);
        char out[32];
        std::memset(out, '#', sizeof out);
        // The text is 23 characters without a terminator, so the byte behind it must keep its
        // filler.
        ASSERT_EQ(FormatStampText(c.stamp, out), kStampTextSize);
        EXPECT_EQ(std::string(out, 23), c.text);
        EXPECT_EQ(out[23], '#');
    }
}

TEST_F(RenderTest, StampTextIsNotStaleAfterTheOriginMoves) {
    // The same stamp twice with the origin moved an hour in between, within one thread's cache.
    char out[24];
    SetClockOriginForTest(LocalMs(2026, 12, 21, 2, 52, 2, 123));
    // Fills the cache for this second; the result is checked so that the later difference is due
    // to the origin alone.
    FormatStampText(1000, out);
    EXPECT_EQ(std::string(out, 23), "2026-12-21 02:52:03.123");
    SetClockOriginForTest(LocalMs(2026, 12, 21, 3, 52, 2, 123));
    // A cache keyed on the stamp alone would return 02:52 again.
    FormatStampText(1000, out);
    EXPECT_EQ(std::string(out, 23), "2026-12-21 03:52:03.123");
    const auto tof = Frame(0x10, Body().u16(1).u64(2).u64(3).u16(4).u16(0).u16(1).u16(2).u16(3).u16(4).u16(5));
    // The recording line must pick up the moved origin in its prefix as well.
    EXPECT_EQ(Line(Record(tof, 1000)).substr(0, 23), "2026-12-21 03:52:03.123");
}

TEST_F(RenderTest, StampTextAgreesWithTheCalendarConversion) {
    // Every millisecond of a stretch across a minute boundary, against ClockMsToLocalTime.
    SetClockOriginForTest(LocalMs(2026, 12, 21, 2, 59, 58, 7));
    // From 02:59:58.007, stamp 1993 lands on 03:00:00.000, so the run crosses second, minute and
    // hour together. The cached part of the text must change at exactly that stamp.
    for (std::uint32_t stamp = 0; stamp < 5000; ++stamp) {
        const LocalTime t = ClockMsToLocalTime(stamp);
        char expect[32];
        std::snprintf(expect, sizeof expect, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour,
                      t.minute, t.second, t.millisecond);
        char out[24];
        FormatStampText(stamp, out);
        ASSERT_EQ(std::string(out, 23), expect) << stamp;
    }
}

TEST_F(RenderTest, RenderersRunOnSeveralThreadsAtOnce) {
    // Each thread alternates between stamps of different seconds, so every call changes the
    // per-second cache; the results must stay those of a single thread.
    const auto tof = Frame(0x10, Body().u16(1).u64(2).u64(3).u16(4).u16(0).u16(1).u16(2).u16(3).u16(4).u16(5));
    constexpr int kThreads = 4;
    std::vector<std::string> expect[kThreads];
    std::vector<RecordSlot> records[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < 8; ++k) {
            // Neighbouring records are 1337 ms apart and threads 100 s apart, so consecutive calls
            // fall into different seconds, also when k goes from 7 back to 0.
            const std::uint32_t stamp = static_cast<std::uint32_t>(t * 100000 + k * 1337);
            records[t].push_back(Record(tof, stamp));
            // Made on the main thread before the others start, which gives the single-threaded
            // reference.
            expect[t].push_back(Line(records[t].back()));
        }
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads are starting. The
        // shared vectors are complete by now and are only read.
        threads.emplace_back([&, t] {
            char out[kLogLineMax];
            char16_t wide[256];
            for (int round = 0; round < 2000; ++round) {
                const std::size_t k = static_cast<std::size_t>(round) % records[t].size();
                const int n = RenderLogLine(&records[t][k], out);
                // Mismatches are counted and checked once after the join, which avoids thousands
                // of failure messages from several threads.
                if (std::string(out, static_cast<std::size_t>(n)) != expect[t][k]) mismatches.fetch_add(1);
                if (RenderRecordText(records[t][k], wide, 256) == 0) mismatches.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace ostrel
