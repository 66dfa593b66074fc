// Console event codes and their texts.
#pragma once
#include <cstdint>

#include "records/record_queue.h"

namespace ostrel {

enum EventCode : std::int32_t {
    kEventSerialOpened = 1,
    kEventCommandSent = 2,
    kEventPositioningStarted = 3,
    kEventPositioningStopped = 4,
    kEventUdpListening = 5,
    kEventSerialOpenFailed = -1,
    kEventSerialFileFailed = -2,
    kEventSerialTimeoutsFailed = -3,
    kEventSerialMaskFailed = -4,
    kEventSerialStateReadFailed = -5,
    kEventSerialDcbFailed = -6,
    kEventSerialStateWriteFailed = -7,
    kEventUdpOpenFailed = -8,
    kEventFrameLengthError = -11,
    kEventFrameTypeUnknown = -12,
    kEventSequenceGap = -13,
    // Added by this console beyond the original set.
    kEventSerialLost = -14,           // an open serial device went away (value 1: port, value 2: errno)
    kEventRecordingFileFailed = -15,  // a recording file could not be created (value 2: errno)
};

// Writes the event's text into buf (at most cap characters, no terminator counted) and
// returns the characters written; 0 for a code without text.
int FormatEventText(const EventPayload& event, char16_t* buf, int cap);
// Same, from a record payload of at least 20 bytes.
int FormatEventText(const std::uint8_t* payload, int payloadLength, char16_t* buf, int cap);

}  // namespace ostrel
