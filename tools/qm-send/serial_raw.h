#pragma once
#include <cstdint>
#include <string>

namespace qmsend {

// Opens the device, sets raw 8N1 at `baud`, writes the frame, waits for it to leave, closes.
bool WriteSerialFrame(const std::string& device, int baud, const std::uint8_t* bytes, int count, std::string& error);

}  // namespace qmsend
