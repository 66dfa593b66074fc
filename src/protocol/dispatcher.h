// The single entry through which received bytes become console state.
#pragma once
#include <cstdint>

namespace ostrel {

// Cuts the buffer into frames, records each (received-bytes list, TrafficQueue), raises
// events for malformed or unknown frames, and routes known frames to the device handlers.
// Safe to call from several threads at once; allocates nothing.
void DispatchFrames(const std::uint8_t* bytes, std::int32_t length, std::uint32_t stamp);

// Receiver diagnostics of a TOF/TOA frame as a quality figure in dB (P_rx - P_fp, truncated
// toward zero). Degenerate inputs (N, C or all amplitudes 0, non-finite results) give 0.
std::int32_t SignalQuality(std::uint16_t f1, std::uint16_t f2, std::uint16_t f3, std::uint16_t c,
                           std::uint16_t n);

}  // namespace ostrel
