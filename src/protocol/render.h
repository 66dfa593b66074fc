// One line of text per frame: wide text for the log list, ASCII with local time for files.
#pragma once
#include <cstdint>

#include "records/record_queue.h"

namespace ostrel {

constexpr int kLogLineMax = 260;  // bytes, CR LF included
constexpr int kStampTextSize = 23;  // "yyyy-MM-dd HH:mm:ss.zzz"

// Text of one frame (count bytes, exactly L + 6) as UTF-16 into out (at most capacity
// characters; no terminator is written or counted). sentForm != 0 renders the request form of
// shared codes. Returns the characters written, 0 when the frame has no text.
// A text longer than capacity is cut to its first capacity characters. Fields that lie past
// the frame's body read as 0; list entries are taken only as far as the body holds them.
int RenderMessageText(const std::uint8_t* bytes, int count, int sentForm, char16_t* out, int capacity);

// Recording line of one TrafficQueue record: local time, blank, frame text, CR LF; at most
// kLogLineMax bytes into out (which holds at least kLogLineMax bytes). 0 when no line.
// A longer line is cut after kLogLineMax - 2 bytes and still ends in CR LF.
int RenderLogLine(const RecordSlot* record, char* out);

// "yyyy-MM-dd HH:mm:ss.zzz" of a ClockMs stamp (23 characters, no terminator). Returns 23.
// Thread-safe; the calendar conversion is cached per second and per thread.
int FormatStampText(std::uint32_t stamp, char* out);

// Message text of a record as the log list shows it: frames of kind 1 and 0x1001 in their
// received form, kinds 2 and 0x1002 in their request form; every other kind, and a record
// whose length does not hold a whole frame, gives 0. The payload size is clamped to the slot.
int RenderRecordText(const RecordSlot& record, char16_t* out, int capacity);

}  // namespace ostrel
