// Text of a sample/position record (kinds 0x11, 0x12, 0x20, 0x31, 0x32) for the log list.
#pragma once
#include "records/record_queue.h"

namespace ostrel {

// True for the kinds (low 16 bits) that have a sample text.
bool HasSampleText(std::uint32_t kind);

// Writes the sample text of the record into out (at most cap characters, cut beyond) and
// returns the characters written; 0 for kinds without a sample text.
int FormatSampleText(const RecordSlot& record, char16_t* out, int cap);

}  // namespace ostrel
