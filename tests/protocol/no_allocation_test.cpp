// The receive path allocates nothing: dispatching every kind of frame (including the ones that
// raise events), rendering the records and reading the views, counted by this program's own
// operator new.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "app/clock.h"
#include "protocol/dispatcher.h"
#include "protocol/render.h"
#include "records/event_text.h"
#include "support/core_env.h"

// The replacements below pair malloc with free themselves; GCC cannot see that through the
// inlined operators and warns about every delete in this program.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

thread_local bool t_counting = false;
thread_local long t_allocations = 0;

}  // namespace

void* operator new(std::size_t n) {
    if (t_counting) ++t_allocations;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (t_counting) ++t_allocations;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace ostrel {
namespace {

using testing::Body;
using Bytes = std::vector<std::uint8_t>;

TEST(NoAllocationTest, DispatchRenderAndViewsAllocateNothing) {
    testing::CoreEnv env(1024, 1024);
    env.AddAnchor(0x1A01);
    env.AddAnchor(0x1A02);
    env.AddTag(0x2B01);
    (void)ClockMs();  // the clock's first reading sets up its origin once

    std::vector<Bytes> datagrams = {
        testing::TofFrame(1, 0x2B01, 0x1A01, 250),
        testing::TofFrame(1, 0x2B01, 0x1A02, 260),
        testing::TofFrame(5, 0x2B01, 0x1A01, 270),  // sequence gap: event -13
        Body(38).u16(4, 6).u64(6, 0x2B01).u64(14, 0x1A02).f64(22, 1.25).frame(kTypeToa),
        Body(35).u64(6, 0x1A01).u64(14, 0x1A02).frame(kTypeSync),
        Body(9).u64(4, 0x2B01).frame(kTypeTagControl),
        Body(12).u64(4, 0x1A01).u8(12, 1).u8(13, 2).u16(14, 100).frame(kTypeReg),
        Body(12).u16(6, 0x2B01).i16(8, -150).frame(kTypePosInt),
        Body(12).u64(4, 0x1A02).u8(12, 1).u8(13, 2).frame(kTypeQueryInfo),
        testing::PosFloatFrame(2, 0x2B01, 1, 2, 3),
        testing::HeartbeatFrame(9, 0x1A01, 1),
        Body(14).u64(4, 0x1A01).u16(12, 9000).frame(kTypeDiscovery),
        Body(25).u8(8, 2).frame(kTypeWsd),
        Body(4).frame(kTypeAposReq),                              // unknown when received: event -12
        Bytes{0x51, 0x4D, 0x10, 40, 1, 2, 3, 4, 5, 6, 7, 8, 9},  // overrun: event -11
    };

    char line[kLogLineMax];
    char16_t wide[512];
    std::uint8_t bytes[16];
    t_allocations = 0;
    t_counting = true;
    for (int round = 0; round < 3; ++round) {
        for (const Bytes& d : datagrams) DispatchFrames(d.data(), static_cast<std::int32_t>(d.size()), 100);
        for (std::uint32_t i = 0; i < env.traffic.heldCount(); ++i) {
            RecordSlot s;
            if (!ReadRecord(&env.traffic, i, s)) continue;
            (void)RenderLogLine(&s, line);
            (void)RenderRecordText(s, wide, 512);
        }
        for (std::uint32_t i = 0; i < env.events.heldCount(); ++i) {
            RecordSlot s;
            if (ReadRecord(&env.events, i, s)) (void)FormatEventText(s.payload, s.length - 10, wide, 512);
        }
        for (std::uint32_t r = 0; r < env.rx.lineCount(); ++r) (void)env.rx.Line(r, bytes);
    }
    t_counting = false;
    EXPECT_EQ(t_allocations, 0);
    // The traffic really took every path.
    EXPECT_EQ(env.traffic.writeCount(), 3u * datagrams.size());
    std::vector<std::int32_t> codes;
    for (const EventPayload& e : env.Events()) codes.push_back(e.code);
    EXPECT_NE(std::find(codes.begin(), codes.end(), -11), codes.end());
    EXPECT_NE(std::find(codes.begin(), codes.end(), -12), codes.end());
    EXPECT_NE(std::find(codes.begin(), codes.end(), -13), codes.end());
}

}  // namespace
}  // namespace ostrel
