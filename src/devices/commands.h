// Commands to one tag: anchor positions (APOSRSP), run parameters (RUNPARAM) and a target
// track (SETTRACK). The builders only produce the frame bytes; the senders hand a frame to the
// console's transport and show it in the sent-bytes list.
#pragma once
#include <array>
#include <cstdint>

#include "devices/device.h"
#include "protocol/wire.h"

namespace ostrel {

class DeviceRegistry;

// One point of a target track, copied byte for byte into SETTRACK.
#pragma pack(push, 1)
struct TrackPoint {
    std::int16_t x;  // cm
    std::int16_t y;  // cm
    std::int16_t z;  // cm
    std::uint16_t t;  // ms to reach the point; 0 = no requirement
};
#pragma pack(pop)
static_assert(sizeof(TrackPoint) == 8, "TrackPoint is copied as 8 bytes");

constexpr int kAnchorEntriesMax = 30;
// The track builder accepts at most 60 points, but the length byte holds 5 + 8 * 31 = 253 at
// most, so one SETTRACK carries at most 31 of them.
constexpr int kTrackPointsRequestedMax = 60;
constexpr int kTrackPointsPerFrame = 31;
constexpr int kRunParameterMax = 1000;

// A built frame: bytes[0 .. size) is the whole frame including its checksum.
struct CommandFrame {
    std::array<std::uint8_t, kFrameMax> bytes{};
    int size = 0;
    // Anchors left out after the first 30, or track points left out after the first 31.
    int omitted = 0;
};

// Metres to centimetres: truncated toward zero, clamped to the i16 range; NaN gives 0.
std::int16_t CentimetresI16(double metres);

// Points of a track of `count` that one SETTRACK carries, and how many it leaves out.
int TrackPointsSent(int count);
int TrackPointsCut(int count);

// APOSRSP for `tag`: h = the tag's z in cm, then the first 30 anchors in creation order.
// Takes the registry lock to copy the positions: the caller must not hold it.
CommandFrame BuildAnchorPositions(const QmTag& tag, const DeviceRegistry& registry);
// RUNPARAM (46 bytes) with the tag's full id and the two PWM values.
CommandFrame BuildRunParameters(const QmTag& tag, std::uint16_t left, std::uint16_t right);
CommandFrame BuildRunParameters(DeviceId tagId, std::uint16_t left, std::uint16_t right);
// SETTRACK with the first min(count, 31) points; `omitted` tells how many were left out.
CommandFrame BuildTrack(const TrackPoint* points, int count, const QmTag& tag);
CommandFrame BuildTrack(const TrackPoint* points, int count, DeviceId tagId);

// What a send did. The frame goes into the sent-bytes list for every result of transports 1
// and 2 except kOutOfRange and kBadFrame.
enum class SendResult {
    kSent,              // handed to the socket or to the serial port's worker
    kSendFailed,        // the datagram send itself failed (errno in lastErrno)
    kNoAddress,         // the tag has no usable address (0, 255.255.255.255, or port 0)
    kNoSocket,          // the tag's socket could not be opened
    kNoSerialPort,      // no serial port is open
    kUnknownTransport,  // transport kind other than 1 or 2: nothing sent, nothing shown
    kOutOfRange,        // run parameters outside 0..1000: nothing built or shown
    kBadFrame,          // no bytes, or a size the transport cannot carry
};

struct SendOutcome {
    SendResult result = SendResult::kBadFrame;
    int lastErrno = 0;
    bool shown = false;  // pushed into the sent-bytes list
    bool sent() const { return result == SendResult::kSent; }
};

// Short English text of a result, for tools and logs.
const char* SendResultText(SendResult result);

// Kind 1: one datagram from the tag's own socket to its ipAddress:port. Kind 2: the open serial
// port's single pending frame (g_commPort). Kinds 1 and 2 push the frame into g_txDataList when
// it exists, whether or not it went out.
SendOutcome SendToTag(int kind, int size, const QmTag& tag, const std::uint8_t* frame);

// Caller must not hold the registry lock.
SendOutcome SendAnchorPositions(const QmTag& tag, const DeviceRegistry& registry, int kind);
// Values outside 0..1000 send nothing and show nothing (kOutOfRange).
SendOutcome SendRunParameters(const QmTag& tag, std::int64_t left, std::int64_t right, int kind);
SendOutcome SendTrack(int count, const TrackPoint* points, const QmTag& tag, int kind);

}  // namespace ostrel
