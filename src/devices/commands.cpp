/*
 * Builds command frames for a tag and sends them over UDP or the serial port. Each Send function
 * builds a complete frame and passes it to SendToTag, which picks the route and then records the
 * bytes in the sent list. The builders write the payload from byte 4 on and call FinishFrame last,
 * with the payload length. Registry data is copied under the registry lock, which is released
 * before the frame is built and sent.
 */
#include "devices/commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <mutex>

#include "app/access_points.h"
#include "app/transport_control.h"
#include "devices/registry.h"
#include "records/data_list.h"
#include "transport/serial_port.h"

namespace ostrel {

namespace {

// Serial writes take one pending frame of at most this many bytes.
constexpr int kSerialFrameMax = 512;

struct AnchorCopy {
    std::uint16_t id;
    double x, y, z;
};

}  // namespace

std::int16_t CentimetresI16(double metres) {
    const double cm = metres * 100.0;
    // NaN has to be caught first: it fails both comparisons below and would reach the cast, which
    // is undefined for it. The same holds for values beyond the range, hence the clamps before the
    // cast. 1.239 m gives 123, and 400 m gives 32767.
    if (std::isnan(cm)) return 0;
    if (cm >= 32767.0) return 32767;
    if (cm <= -32768.0) return -32768;
    return static_cast<std::int16_t>(cm);  // truncation toward zero
}

int TrackPointsSent(int count) {
    if (count <= 0) return 0;
    return count < kTrackPointsPerFrame ? count : kTrackPointsPerFrame;
}

// With 40 points, 31 are sent and 9 are cut; a zero or negative count gives 0 for both.
int TrackPointsCut(int count) { return count <= 0 ? 0 : count - TrackPointsSent(count); }

CommandFrame BuildAnchorPositions(const QmTag& tag, const DeviceRegistry& registry) {
    // Copy what the frame needs under the lock: traffic moves the tag on other threads.
    AnchorCopy anchors[kAnchorEntriesMax];
    int n = 0;
    int omitted = 0;
    double tagZ = 0;
    {
        std::lock_guard<std::mutex> g(registry.lock());
        tagZ = tag.z;
        for (const auto& dev : registry.devices()) {
            if (!dev || dev->kind != 'A') continue;
            if (n == kAnchorEntriesMax) {
                // The loop runs on after the array is full so that omitted counts the remaining
                // anchors: 33 anchors give n = 30 and omitted = 3.
                ++omitted;
                continue;
            }
            // The frame has room for 16 bits of the id, so the upper bits are dropped here.
            anchors[n++] = AnchorCopy{static_cast<std::uint16_t>(dev->id), dev->x, dev->y, dev->z};
        }
    }
    CommandFrame f;
    std::uint8_t* p = f.bytes.data();
    WriteU16(p + 4, 0);
    WriteI16(p + 6, CentimetresI16(tagZ));
    p[8] = static_cast<std::uint8_t>(n);
    for (int k = 0; k < n; ++k) {
        // Entries of 8 bytes follow the fixed part in bytes 4 to 8, so entry 2 starts at byte 25.
        std::uint8_t* e = p + 9 + 8 * k;
        WriteU16(e, anchors[k].id);
        WriteI16(e + 2, CentimetresI16(anchors[k].x));
        WriteI16(e + 4, CentimetresI16(anchors[k].y));
        WriteI16(e + 6, CentimetresI16(anchors[k].z));
    }
    // The length is the 5 fixed bytes plus 8 per anchor; 30 anchors make 245, which still fits the
    // one-byte length.
    f.size = FinishFrame(p, kTypeAposRsp, static_cast<std::uint8_t>(5 + 8 * n));
    f.omitted = omitted;
    return f;
}

CommandFrame BuildRunParameters(DeviceId tagId, std::uint16_t left, std::uint16_t right) {
    // The frame's bytes start as zeros, so the payload gaps at 12 to 35 and 38 to 39 are sent as
    // zeros without being written below.
    CommandFrame f;
    std::uint8_t* p = f.bytes.data();
    WriteU64(p + 4, tagId);
    WriteU16(p + 36, 1);
    WriteU16(p + 40, left);
    WriteU16(p + 42, right);
    f.size = FinishFrame(p, kTypeRunParam, 40);
    return f;
}

CommandFrame BuildRunParameters(const QmTag& tag, std::uint16_t left, std::uint16_t right) {
    return BuildRunParameters(tag.id, left, right);
}

CommandFrame BuildTrack(const TrackPoint* points, int count, DeviceId tagId) {
    // A null pointer counts as an empty track whatever the count says, and omitted is then 0 as
    // well.
    const int num = points == nullptr ? 0 : TrackPointsSent(count);
    CommandFrame f;
    std::uint8_t* p = f.bytes.data();
    WriteU16(p + 4, 0);
    WriteU16(p + 6, static_cast<std::uint16_t>(tagId));
    p[8] = static_cast<std::uint8_t>(num);
    for (int k = 0; k < num; ++k) {
        std::uint8_t* e = p + 9 + 8 * k;
        WriteI16(e, points[k].x);
        WriteI16(e + 2, points[k].y);
        WriteI16(e + 4, points[k].z);
        WriteU16(e + 6, points[k].t);
    }
    f.size = FinishFrame(p, kTypeSetTrack, static_cast<std::uint8_t>(5 + 8 * num));
    f.omitted = points == nullptr ? 0 : TrackPointsCut(count);
    return f;
}

CommandFrame BuildTrack(const TrackPoint* points, int count, const QmTag& tag) {
    return BuildTrack(points, count, tag.id);
}

const char* SendResultText(SendResult result) {
    switch (result) {
        case SendResult::kSent: return "sent";
        case SendResult::kSendFailed: return "the datagram could not be sent";
        case SendResult::kNoAddress: return "the tag has no usable address (tagip missing or invalid, or port 0)";
        case SendResult::kNoSocket: return "the tag's socket is not open";
        case SendResult::kNoSerialPort: return "no serial port is open";
        case SendResult::kUnknownTransport: return "unknown transport kind";
        case SendResult::kOutOfRange: return "run parameters must lie between 0 and 1000";
        case SendResult::kBadFrame: return "no frame to send";
    }
    return "?";
}

SendOutcome SendToTag(int kind, int size, const QmTag& tag, const std::uint8_t* frame) {
    SendOutcome out;
    // The kind is tested before the frame, so a bad kind with a null frame reports
    // kUnknownTransport. Both early returns leave shown false; past them, each path reaches the
    // sent list below.
    if (kind != kTransportUdp && kind != kTransportSerial) {
        out.result = SendResult::kUnknownTransport;
        return out;
    }
    if (frame == nullptr || size <= 0 || size > kSerialFrameMax) {
        out.result = SendResult::kBadFrame;
        return out;
    }
    if (kind == kTransportUdp) {
        const std::uint32_t address = tag.ipAddress;  // network order
        // Zero and all ones read the same in either byte order, so the address needs no conversion
        // for this test.
        if (address == 0 || address == 0xFFFFFFFFu || tag.port == 0) {
            out.result = SendResult::kNoAddress;
        } else if (tag.socketFd < 0) {
            out.result = SendResult::kNoSocket;
        } else {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(tag.port);
            to.sin_addr.s_addr = address;
            // The tag's socket is non-blocking, so a full send buffer shows up as a failure with
            // errno set instead of a wait.
            ssize_t r = sendto(tag.socketFd, frame, static_cast<std::size_t>(size), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
            if (r == static_cast<ssize_t>(size)) {
                out.result = SendResult::kSent;
            } else {
                out.result = SendResult::kSendFailed;
                // errno means something only after a negative return; a short count is reported
                // with 0.
                out.lastErrno = r < 0 ? errno : 0;
            }
        }
    } else {
        CQmCommPort* port = g_commPort.load(std::memory_order_acquire);
        // A null port and a refused Write give the same result, so kNoSerialPort can also come
        // back while a port is published.
        out.result = port != nullptr && port->Write(frame, size) ? SendResult::kSent : SendResult::kNoSerialPort;
    }
    if (CDataList* tx = g_txDataList.load(std::memory_order_acquire)) {
        tx->PushBytes(frame, size);
        out.shown = true;
    }
    return out;
}

SendOutcome SendAnchorPositions(const QmTag& tag, const DeviceRegistry& registry, int kind) {
    const CommandFrame f = BuildAnchorPositions(tag, registry);
    return SendToTag(kind, f.size, tag, f.bytes.data());
}

SendOutcome SendRunParameters(const QmTag& tag, std::int64_t left, std::int64_t right, int kind) {
    // Checked on the 64-bit values, before narrowing: 65536 would otherwise turn into 0 and pass
    // as valid.
    if (left < 0 || left > kRunParameterMax || right < 0 || right > kRunParameterMax) {
        SendOutcome out;
        out.result = SendResult::kOutOfRange;
        return out;
    }
    const CommandFrame f =
        BuildRunParameters(tag, static_cast<std::uint16_t>(left), static_cast<std::uint16_t>(right));
    return SendToTag(kind, f.size, tag, f.bytes.data());
}

SendOutcome SendTrack(int count, const TrackPoint* points, const QmTag& tag, int kind) {
    // The outcome does not carry f.omitted; a caller that wants to report cut points can ask
    // TrackPointsCut with the same count.
    const CommandFrame f = BuildTrack(points, count, tag);
    return SendToTag(kind, f.size, tag, f.bytes.data());
}

}  // namespace ostrel
