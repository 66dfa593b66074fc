// Test fixture shared by the transport tests: a document-like set of record queues and a
// received-bytes list, published through the access points the dispatcher writes into.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/access_points.h"
#include "protocol/wire.h"
#include "records/data_list.h"
#include "records/event_text.h"
#include "records/record_queue.h"

namespace ostrel::testing {

// Tests act as the document: code under test finds the queues through the two global pointers, and
// the helpers copy the contents out for comparison. Whatever delivers on another thread must be
// stopped before TearDown.
class RecordFixture : public ::testing::Test {
protected:
    void SetUp() override {
        traffic_ = std::make_unique<RecordQueue>(RecordQueue::kTrafficCapacity);
        events_ = std::make_unique<RecordQueue>(RecordQueue::kEventCapacity);
        samples_ = std::make_unique<RecordQueue>(1024);
        rx_ = std::make_unique<CDataList>();
        link_.traffic = traffic_.get();
        link_.events = events_.get();
        link_.samples = samples_.get();
        // Stored last and with release order, so a thread that loads the pointer with acquire
        // order sees the link filled in.
        g_logView.store(&link_, std::memory_order_release);
        g_rxDataList.store(rx_.get(), std::memory_order_release);
    }
    // Withdraws the pointers but frees nothing; the queues live until the next SetUp or the end of
    // the fixture.
    void TearDown() override {
        g_logView.store(nullptr, std::memory_order_release);
        g_rxDataList.store(nullptr, std::memory_order_release);
    }

    struct Frame {
        std::vector<std::uint8_t> bytes;  // at most the 54 bytes a record keeps
        std::uint32_t stamp = 0;
        std::uint32_t kind = 0;
    };
    // Walks the absolute write numbers from 0. A record that can't be read any more is skipped, so
    // the result may be shorter than writeCount(), and tests check its size before indexing.
    std::vector<Frame> Frames() const {
        std::vector<Frame> out;
        const std::uint64_t n = traffic_->writeCount();
        for (std::uint64_t c = 0; c < n; ++c) {
            RecordSlot s{};
            if (!traffic_->ReadAbsolute(c, s)) continue;
            Frame f;
            // The stored length includes the record header, which is not part of the frame.
            const int len = s.length - kRecordHeaderSize;
            f.bytes.assign(s.payload, s.payload + len);
            f.stamp = s.stamp;
            f.kind = s.kind;
            out.push_back(std::move(f));
        }
        return out;
    }
    std::vector<EventPayload> Events() const {
        std::vector<EventPayload> out;
        const std::uint64_t n = events_->writeCount();
        for (std::uint64_t c = 0; c < n; ++c) {
            RecordSlot s{};
            if (!events_->ReadAbsolute(c, s)) continue;
            EventPayload e{};
            // Copied and not cast, so the payload's alignment doesn't matter.
            std::memcpy(&e, s.payload, sizeof e);
            out.push_back(e);
        }
        return out;
    }
    // Joins the lines of the list back into one stream, so tests needn't know where a line ends.
    std::vector<std::uint8_t> RxBytes() const {
        std::vector<std::uint8_t> out;
        const std::uint32_t lines = rx_->lineCount();
        for (std::uint32_t r = 0; r < lines; ++r) {
            std::uint8_t line[CDataList::kLineWidth];
            const int n = rx_->Line(r, line);
            if (n > 0) out.insert(out.end(), line, line + n);
        }
        return out;
    }

    // Waits (generously) until cond holds; returns its final value.
    static bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!cond()) {
            // Asks once more after the deadline, so a condition that came true during the last
            // sleep still counts.
            if (std::chrono::steady_clock::now() > end) return cond();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // These own the objects; link_ and the globals hold plain pointers to them.
    std::unique_ptr<RecordQueue> traffic_, events_, samples_;
    std::unique_ptr<CDataList> rx_;
    LogViewLink link_;
};

// A whole frame of the given type with body bytes `body` and a valid checksum.
inline std::vector<std::uint8_t> MakeFrame(std::uint8_t type, const std::vector<std::uint8_t>& body) {
    // Four bytes go before the body and the rest of the overhead after it. The body may have at
    // most 255 bytes, because its length is passed on as one byte: 256 would become 0.
    std::vector<std::uint8_t> f(body.size() + kFrameOverhead);
    std::copy(body.begin(), body.end(), f.begin() + 4);
    FinishFrame(f.data(), type, static_cast<std::uint8_t>(body.size()));
    return f;
}

// A recorded-only frame (acknowledgement type) with a recognisable body.
inline std::vector<std::uint8_t> AckFrame(std::uint8_t tag, int bodyLength = 4) {
    std::vector<std::uint8_t> body(static_cast<std::size_t>(bodyLength));
    // Values count up from the tag and wrap after 255: tag 0x20 gives 20 21 22 23 in hexadecimal,
    // in a frame of 10 bytes.
    for (int i = 0; i < bodyLength; ++i) body[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(tag + i);
    return MakeFrame(kTypeAck, body);
}

// Cuts an expected frame to what a record can hold: 261 bytes become 54, while 10 stay 10.
inline std::vector<std::uint8_t> Head(const std::vector<std::uint8_t>& v) {
    return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(v.size(), kRecordPayloadMax))};
}

}  // namespace ostrel::testing
