/*
 * Turns one sample or position record into text for the log, with the parts chosen by bits of its
 * kind. Bit 0x10 adds up to four anchor and value pairs, bit 0x20 adds three floats, and kinds
 * 0x31 and 0x32 have both. HasSampleText guards FormatSampleText, which would otherwise read the
 * payload of unrelated kinds as samples.
 */
#include "records/sample_text.h"

#include "app/text.h"
#include "protocol/wire.h"

namespace ostrel {

bool HasSampleText(std::uint32_t kind) {
    switch (kind & 0xFFFFu) {
        case 0x11:
        case 0x12:
        case 0x20:
        case 0x31:
        case 0x32:
            return true;
        default:
            return false;
    }
}

int FormatSampleText(const RecordSlot& r, char16_t* out, int cap) {
    if (!HasSampleText(r.kind) || cap <= 0) return 0;
    // Built in a local buffer first: the closing brace overwrites the last character written.
    char16_t buf[512];
    BoundedText<char16_t> o(buf, static_cast<int>(sizeof buf / sizeof buf[0]));
    const std::uint32_t low = r.kind & 0xFFFFu;
    const std::uint32_t high = r.kind >> 16;
    const std::uint8_t* p = r.payload;
    o.putWide(static_cast<char16_t>(r.kind & 0xFFu));
    o.put(':');
    o.appendHex(ReadU16(p), 1, true);
    o.put(',');
    o.appendInt(high);
    o.append(",{");
    if (low & 0x10) {
        // The low digit of the kind picks the decimals: 0x12 and 0x32 give 15, 0x11 and 0x31 give
        // 2.
        const int precision = (low & 0x0F) == 2 ? 15 : 2;
        for (int k = 0; k < 4; ++k) {
            // Pairs start at payload offsets 2, 12, 22 and 32; the fourth ends at byte 41, right
            // before the floats. Anchor 0 ends the list early.
            const std::uint8_t* m = p + 2 + 10 * k;
            std::uint16_t anchor = ReadU16(m);
            if (anchor == 0) break;
            o.appendHex(anchor, 1, true);
            o.put(':');
            o.appendFixed(ReadF64(m + 2), precision);
            o.put(',');
        }
        o.resize(o.size() - 1);
        o.put('}');
        o.put(',');
    }
    if (low & 0x20) {
        o.put('{');
        o.appendFixed(ReadF32(p + 42), 2);
        o.put(',');
        o.appendFixed(ReadF32(p + 46), 2);
        o.put(',');
        o.appendFixed(ReadF32(p + 50), 2);
        o.put('}');
    } else {
        o.resize(o.size() - 1);
    }
    int n = o.size() < cap ? o.size() : cap;
    for (int i = 0; i < n; ++i) out[i] = buf[i];
    return n;
}

}  // namespace ostrel
