// One line of text per frame: wide text for the log list, ASCII with local time for files.
#pragma once
#include <cstdint>

#include "records/record_queue.h"

namespace ostrel {

constexpr int kLogLineMax = 260;  // bytes, CR LF included

// Text of one frame (count bytes, exactly L + 6) as UTF-16 into out (at most capacity
// characters; no terminator is written or counted). sentForm != 0 renders the request form of
// shared codes. Returns the characters written, 0 when the frame has no text.
int RenderMessageText(const std::uint8_t* bytes, int count, int sentForm, char16_t* out, int capacity);

// Recording line of one TrafficQueue record: local time, blank, frame text, CR LF; at most
// kLogLineMax bytes into out (which holds at least kLogLineMax bytes). 0 when no line.
int RenderLogLine(const RecordSlot* record, char* out);

// "yyyy-MM-dd HH:mm:ss.zzz" of a ClockMs stamp (23 characters, no terminator). Returns 23.
int FormatStampText(std::uint32_t stamp, char* out);

}  // namespace ostrel
