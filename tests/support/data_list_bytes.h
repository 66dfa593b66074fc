// Everything a byte list holds, oldest first, for tests that check what was sent or received.
#pragma once

#include <cstdint>
#include <vector>

#include "records/data_list.h"

namespace ostrel::testing {

inline std::vector<std::uint8_t> ListBytes(const CDataList& list) {
    std::vector<std::uint8_t> out;
    std::uint8_t line[CDataList::kLineWidth];
    for (std::uint32_t r = 0; r < list.lineCount(); ++r) {
        const int n = list.Line(r, line);
        if (n > 0) out.insert(out.end(), line, line + n);
    }
    return out;
}

}  // namespace ostrel::testing
