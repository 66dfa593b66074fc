// Several receiving threads dispatch at once while the views read the rings lock-free and a
// map-like reader walks the registry. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "protocol/dispatcher.h"
#include "protocol/render.h"
#include "records/event_text.h"
#include "support/core_env.h"

namespace ostrel {
namespace {

using testing::Val;
using Bytes = std::vector<std::uint8_t>;

TEST(ConcurrencyTest, DispatchFromFourThreadsWhileViewsRead) {
    testing::CoreEnv env(4096, 1024);
    // Each sender has an anchor of its own, 0x1A01 to 0x1A04, while the three tags are shared, so
    // all four threads update the same tag objects.
    for (int a = 0; a < 4; ++a) env.AddAnchor(0x1A01 + static_cast<DeviceId>(a), a, a, 2);
    for (int t = 0; t < 3; ++t) env.AddTag(0x2B01 + static_cast<DeviceId>(t));

    constexpr int kThreads = 4;
    constexpr int kRounds = 4000;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> framesSent{0};

    auto sender = [&](int id) {
        // Counted locally and added to framesSent once at the end. One sender makes 8000 frames
        // from the fixed pair, 572 heartbeats (r = 0, 7, ... 3997) and 364 unknown ones (r = 0,
        // 11, ... 3993), 8936 in all.
        std::uint64_t frames = 0;
        for (int r = 0; r < kRounds; ++r) {
            DeviceId tag = 0x2B01 + static_cast<DeviceId>(r % 3);
            auto seq = static_cast<std::uint16_t>(r);
            Bytes d = testing::TofFrame(seq, tag, 0x1A01 + static_cast<DeviceId>(id), 250);
            Bytes p = testing::PosFloatFrame(seq, tag, static_cast<float>(r), 1, 0.3f);
            d.insert(d.end(), p.begin(), p.end());
            frames += 2;
            if (r % 7 == 0) {
                Bytes h = testing::HeartbeatFrame(seq, 0x1A01 + static_cast<DeviceId>(id), 1);
                d.insert(d.end(), h.begin(), h.end());
                ++frames;
            }
            if (r % 11 == 0) {
                Bytes u = testing::MakeFrame(0x42, {1, 2, 3, 4});
                d.insert(d.end(), u.begin(), u.end());
                ++frames;
            }
            DispatchFrames(d.data(), static_cast<std::int32_t>(d.size()), static_cast<std::uint32_t>(r));
        }
        framesSent += frames;
    };

    // An ASSERT that fails in here returns from this lambda alone; the senders and the other
    // reader carry on and are still joined below.
    std::thread viewReader([&] {
        char16_t text[256];
        char logLine[kLogLineMax];
        std::uint8_t line[16];
        std::uint64_t seen = 0;
        while (!done.load()) {
            RecordSlot s;
            // Taken once per pass while the senders keep writing, so a ReadRecord that returns
            // false is skipped and not treated as a failure.
            std::uint32_t held = env.traffic.heldCount();
            for (std::uint32_t i = 0; i < held; i += 97) {
                if (ReadRecord(&env.traffic, i, s)) {
                    // A record's length counts 10 bytes ahead of the payload and at most 54
                    // payload bytes, hence the range 10 to 64.
                    ASSERT_LE(Val(s.length), 64);
                    ASSERT_GE(Val(s.length), 10);
                    // Every copy read is a whole record: it renders as the frame it was.
                    ASSERT_GT(RenderRecordText(s, text, 256), 0);
                    const int n = RenderLogLine(&s, logLine);
                    ASSERT_LE(n, kLogLineMax);
                    ++seen;
                }
            }
            for (std::uint32_t i = 0; i < env.events.heldCount(); i += 13) {
                if (ReadRecord(&env.events, i, s)) FormatEventText(s.payload, s.length - 10, text, 256);
            }
            std::uint32_t lines = env.rx.lineCount();
            for (std::uint32_t r = 0; r < lines; r += 501) {
                int n = env.rx.Line(r, line);
                ASSERT_LE(n, 16);
            }
        }
        EXPECT_GT(seen, 0u);
    });

    std::thread mapReader([&] {
        double sum = 0;
        while (!done.load()) {
            std::lock_guard<std::mutex> g(env.registry.lock());
            for (auto& [id, tag] : env.registry.tags()) {
                std::uint64_t end = tag->positions.writeCount();
                // Positions are addressed by absolute write index. Without the clamp, end - 10
                // would wrap to a huge unsigned value for a tag with fewer than ten positions.
                std::uint64_t begin = end > 10 ? end - 10 : 0;
                for (std::uint64_t i = begin; i < end; ++i) sum += tag->positions.at(i).x;
                sum += tag->x;
            }
        }
        EXPECT_GE(sum, 0);
    });

    std::vector<std::thread> senders;
    for (int i = 0; i < kThreads; ++i) senders.emplace_back(sender, i);
    for (auto& t : senders) t.join();
    // Set after the last sender has finished, so the readers run alongside the dispatching. Once
    // both are joined, the checks below can read the registry without its lock.
    done = true;
    viewReader.join();
    mapReader.join();

    // Four senders with 8936 frames each give 35744 records.
    EXPECT_EQ(env.traffic.writeCount(), framesSent.load());
    std::uint64_t positions = 0;
    for (auto& [id, tag] : env.registry.tags()) positions += tag->positions.writeCount();
    EXPECT_EQ(positions, static_cast<std::uint64_t>(kThreads) * kRounds);
    // Every unknown-type frame raised its event (among gap events of the interleaved TOFs).
    std::uint64_t unknown = 0;
    // Walks the absolute index of each event written. Events that ReadAbsolute cannot return are
    // skipped, so the final check asks for at least one unknown-type event and not for all 1456 of
    // them.
    for (std::uint64_t c = 0; c < env.events.writeCount(); ++c) {
        RecordSlot s;
        if (env.events.ReadAbsolute(c, s)) {
            EventPayload e;
            std::memcpy(&e, s.payload, sizeof e);
            if (e.code == kEventFrameTypeUnknown) ++unknown;
        }
    }
    EXPECT_GT(unknown, 0u);
}

}  // namespace
}  // namespace ostrel
