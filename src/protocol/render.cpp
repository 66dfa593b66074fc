#include "protocol/render.h"

#include <charconv>
#include <climits>
#include <cstring>

#include "app/clock.h"
#include "protocol/wire.h"

namespace ostrel {
namespace {

// Room for the longest text of any frame (a WSD of 25 full-width entries is about 1500
// characters, a TOA with the largest double about 430).
constexpr int kTextMax = 2048;
// Size of the zero-padded copy of a short frame: above every fixed field offset (the highest
// read is byte 41 of TOA), so fields past the body read as 0.
constexpr int kFixedSpan = 48;
// A SETTRACK text stops listing points once it is longer than this.
constexpr int kSetTrackSoftLimit = 220;

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
constexpr char kHexLower[] = "0123456789abcdef";

constexpr std::uint64_t kPow10[] = {1ULL,
                                    10ULL,
                                    100ULL,
                                    1000ULL,
                                    10000ULL,
                                    100000ULL,
                                    1000000ULL,
                                    10000000ULL,
                                    100000000ULL,
                                    1000000000ULL,
                                    10000000000ULL,
                                    100000000000ULL,
                                    1000000000000ULL,
                                    10000000000000ULL,
                                    100000000000000ULL,
                                    1000000000000000ULL};

// printf("%.Nf") for 0 < N <= 15 when the value scaled by 10^N fits 64 bits: the binary value
// m * 2^e times 10^N is exact in 128 bits and rounded half to even, as printf rounds. Writes
// at most 1 + 20 + 1 + 15 characters. False for values it does not cover (inf, nan, large).
template <int precision>
bool FixedExact(double v, char* out, int& written) {
    static_assert(precision >= 1 && precision <= 15);
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    std::uint64_t m = bits & ((1ULL << 52) - 1);
    if (biased == 0x7FF) return false;
    int e = -1074;
    if (biased != 0) {
        m |= 1ULL << 52;
        e = biased - 1075;
    }
    constexpr std::uint64_t scale = kPow10[precision];
    std::uint64_t scaled = 0;
    if (m != 0) {
        if (e >= 0) {
            if (e > 10) return false;
            const unsigned __int128 x = (static_cast<unsigned __int128>(m) << e) * scale;
            if ((x >> 64) != 0) return false;
            scaled = static_cast<std::uint64_t>(x);
        } else if (-e < 128) {
            const int shift = -e;
            const unsigned __int128 x = static_cast<unsigned __int128>(m) * scale;  // below 2^103
            unsigned __int128 q = x >> shift;
            const unsigned __int128 rest = x - (q << shift);
            const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
            if (rest > half || (rest == half && (q & 1) != 0)) ++q;
            if ((q >> 64) != 0) return false;
            scaled = static_cast<std::uint64_t>(q);
        }
        // else: below 2^-24 of the last decimal place, rounds to 0.
    }
    char* p = out;
    if (negative) *p++ = '-';
    p = std::to_chars(p, p + 20, scaled / scale).ptr;
    *p++ = '.';
    std::uint64_t frac = scaled % scale;
    int k = precision;
    while (k >= 2) {  // two digits at a time from the right
        const unsigned d = static_cast<unsigned>(frac % 100);
        frac /= 100;
        k -= 2;
        p[k] = kDigitPairs[2 * d];
        p[k + 1] = kDigitPairs[2 * d + 1];
    }
    if (k == 1) p[0] = static_cast<char>('0' + frac);
    written = static_cast<int>(p + precision - out);
    return true;
}

// Text writers. Each writes at the cursor and returns the new cursor; the caller's buffer
// holds kTextMax characters, more than any frame's text needs (see FormatFrame).
template <std::size_t N>
inline char* Lit(char* p, const char (&s)[N]) {
    std::memcpy(p, s, N - 1);
    return p + (N - 1);
}
inline char* Put(char* p, char c) {
    *p = c;
    return p + 1;
}
// Decimal, unsigned and signed ("%d" of u8/u16 fields and of i16/i32 fields).
inline char* U(char* p, std::uint32_t v) { return std::to_chars(p, p + 10, v).ptr; }
inline char* S(char* p, std::int32_t v) { return std::to_chars(p, p + 11, v).ptr; }
// "%I64X": upper-case hexadecimal without leading zeros.
inline char* Id(char* p, std::uint64_t v) {
    const int digits = (64 - __builtin_clzll(v | 1) + 3) / 4;
    for (int k = digits - 1; k >= 0; --k) {
        p[k] = kHexUpper[v & 15];
        v >>= 4;
    }
    return p + digits;
}
// "%.4x" of a 16-bit value: always four lower-case digits.
inline char* ShortId(char* p, std::uint16_t v) {
    p[0] = kHexLower[(v >> 12) & 15];
    p[1] = kHexLower[(v >> 8) & 15];
    p[2] = kHexLower[(v >> 4) & 15];
    p[3] = kHexLower[v & 15];
    return p + 4;
}
// "%08X" of a 32-bit value.
inline char* Hex8(char* p, std::uint32_t v) {
    for (int k = 7; k >= 0; --k) {
        p[k] = kHexUpper[v & 15];
        v >>= 4;
    }
    return p + 8;
}
// "%.Nf" in the C locale's form whatever the process locale is; at most 326 characters
// (-DBL_MAX with 15 decimals).
template <int precision>
inline char* Fixed(char* p, double v) {
    int n = 0;
    if (FixedExact<precision>(v, p, n)) return p + n;
    auto r = std::to_chars(p, p + 360, v, std::chars_format::fixed, precision);
    return r.ec == std::errc() ? r.ptr : p;
}

// Bytes from the frame's start that the formatter reads at fixed offsets, by type (list entries
// and the url are bounded by the body separately).
int FixedSpan(std::uint8_t type) {
    switch (type) {
        case kTypeTof: return 36;
        case kTypeToa: return 42;
        case kTypeSos: return 23;
        case kTypeSync: return 39;
        case kTypeTagControl: return 22;
        case kTypeReg:
        case kTypeQueryInfo:
        case kTypePosInt:
        case kTypeHeartbeat: return 16;
        case kTypeImu:
        case kTypeAposReq: return 10;
        case kTypeAposRsp:
        case kTypeWsd:
        case kTypeSetTrack: return 9;
        case kTypeAck: return 5;
        case kTypePosFloat: return 30;
        case kTypeDiscovery: return 18;
        case kTypeReset:
        case kTypeUpdate:
        case kTypeDefault: return 13;
        default: return 0;
    }
}

// The frame to read fields from: the frame itself when its body covers every fixed field of
// its type, else a copy of header and body followed by zeros.
class FieldView {
public:
    explicit FieldView(const std::uint8_t* frame) {
        const int used = 4 + frame[3];
        if (used >= FixedSpan(frame[2])) {
            f_ = frame;
        } else {
            std::memcpy(pad_, frame, static_cast<std::size_t>(used));
            std::memset(pad_ + used, 0, static_cast<std::size_t>(kFixedSpan - used));
            f_ = pad_;
        }
    }
    const std::uint8_t* get() const { return f_; }

private:
    const std::uint8_t* f_;
    std::uint8_t pad_[kFixedSpan];
};

char* FormatWsd(const std::uint8_t* f, char* p) {
    const int body = f[3];
    const int num = f[8];
    const int present = body >= 5 ? (body - 5) / 10 : 0;  // whole entries inside the body
    const int shown = num < present ? num : present;
    p = Lit(p, "WSD{seq: ");
    p = U(p, ReadU16(f + 4));
    p = Lit(p, ", id: ");
    p = ShortId(p, ReadU16(f + 6));
    p = Lit(p, ", num: ");
    p = U(p, static_cast<unsigned>(num));
    for (int k = 0; k < shown; ++k) {
        const std::uint8_t* e = f + 9 + 10 * k;
        p = Lit(p, ", {ticks: ");
        p = S(p, ReadI32(e));
        p = Lit(p, ", vl: ");
        p = S(p, ReadI16(e + 4));
        p = Lit(p, ", vr: ");
        p = S(p, ReadI16(e + 6));
        p = Lit(p, ", va: ");
        p = S(p, ReadI16(e + 8));
        p = Put(p, '}');
    }
    if (shown < num) p = Lit(p, ", ...");  // the count claims entries that the body does not hold
    return Put(p, '}');
}

char* FormatSetTrack(const std::uint8_t* f, char* start) {
    const int body = f[3];
    const int num = f[8];
    const int present = body >= 5 ? (body - 5) / 8 : 0;  // whole points inside the body
    const int shown = num < present ? num : present;
    char* p = Lit(start, "SETTRACK{seq: ");
    p = U(p, ReadU16(f + 4));
    p = Lit(p, ", id: ");
    p = ShortId(p, ReadU16(f + 6));
    p = Lit(p, ", num: ");
    p = U(p, static_cast<unsigned>(num));
    bool elided = false;
    for (int k = 0; k < shown; ++k) {
        const std::uint8_t* t = f + 9 + 8 * k;
        p = Lit(p, ", {x: ");
        p = S(p, ReadI16(t));
        p = Lit(p, ", y: ");
        p = S(p, ReadI16(t + 2));
        p = Lit(p, ", z: ");
        p = S(p, ReadI16(t + 4));
        p = Lit(p, ", t: ");
        p = U(p, ReadU16(t + 6));
        p = Put(p, '}');
        if (p - start > kSetTrackSoftLimit && k != num - 1) {
            p = Lit(p, ", ...");
            elided = true;
            break;
        }
    }
    if (!elided && shown < num) p = Lit(p, ", ...");
    return Put(p, '}');
}

// The url of UPDATE: the body bytes from offset 12, up to the body's end or a NUL. Bytes are
// taken as Latin-1; control characters (C0, DEL, C1) show as '?'.
char* FormatUrl(const std::uint8_t* f, char* p) {
    const int end = 4 + f[3];
    for (int k = 12; k < end; ++k) {
        const std::uint8_t b = f[k];
        if (b == 0) break;
        *p++ = (b < 0x20 || (b >= 0x7F && b < 0xA0)) ? '?' : static_cast<char>(b);
    }
    return p;
}

// anchorid u64 at 4 followed by delay u8 at 12 (the three management responses).
char* FormatDelayResponse(const std::uint8_t* f, char* p) {
    p = Id(p, ReadU64(f + 4));
    p = Lit(p, ", delay: ");
    p = U(p, f[12]);
    return Put(p, '}');
}

// REG and QiRSP.
char* FormatAnchorInfo(const std::uint8_t* f, char* p) {
    p = Id(p, ReadU64(f + 4));
    p = Lit(p, ", mode: ");
    p = U(p, f[12]);
    p = Lit(p, ", type: ");
    p = U(p, f[13]);
    p = Lit(p, ", syncInterval: ");
    p = U(p, ReadU16(f + 14));
    return Lit(p, " ms}");
}

// Writes the text of a frame at p and returns its end; nullptr for a type without text.
// f holds at least max(4 + L, kFixedSpan) bytes, and fixed fields past the body are 0.
// The longest texts: WSD with 25 entries (1490 characters), TOA with the largest toa (about
// 430), UPDATE with a 243-byte url (about 290), SETTRACK (at most 272): all below kTextMax.
char* FormatFrame(const std::uint8_t* f, bool sentForm, char* p) {
    switch (f[2]) {
        case kTypeTof:
            p = Lit(p, "TOF{sequence: ");
            p = U(p, ReadU16(f + 4));
            p = Lit(p, ", tagid: ");
            p = Id(p, ReadU64(f + 6));
            p = Lit(p, ", anchorid: ");
            p = Id(p, ReadU64(f + 14));
            p = Lit(p, ", range: ");
            p = U(p, ReadU16(f + 22));
            return Lit(p, " cm}");
        case kTypeToa:
            p = Lit(p, "TOA{sequence: ");
            p = U(p, ReadU16(f + 4));
            p = Lit(p, ", tagid: ");
            p = Id(p, ReadU64(f + 6));
            p = Lit(p, ", anchorid: ");
            p = Id(p, ReadU64(f + 14));
            p = Lit(p, ", toa: ");
            p = Fixed<15>(p, ReadF64(f + 22));
            p = Lit(p, ", soskey: ");
            p = U(p, f[30]);
            p = Lit(p, ", vbat: ");
            p = U(p, f[31]);
            return Put(p, '}');
        case kTypeSos:
            p = Lit(p, "SOS{sequence: ");
            p = U(p, ReadU16(f + 4));
            p = Lit(p, ", tagid: ");
            p = Id(p, ReadU64(f + 6));
            p = Lit(p, ", anchorid: ");
            p = Id(p, ReadU64(f + 14));
            p = Lit(p, ", soskey: ");
            p = U(p, f[22]);
            return Put(p, '}');
        case kTypeSync:
            p = Lit(p, "SYNC{sequence: ");
            p = U(p, ReadU16(f + 4));
            p = Lit(p, ", slaverid: ");
            p = Id(p, ReadU64(f + 6));
            p = Lit(p, ", masterid: ");
            p = Id(p, ReadU64(f + 14));
            p = Lit(p, ", status: ");
            p = U(p, f[22]);
            p = Lit(p, ", timeTxs: ");
            p = Id(p, ReadU64(f + 23));
            p = Lit(p, ", timeRxs: ");
            p = Id(p, ReadU64(f + 31));
            return Put(p, '}');
        case kTypeTagControl:
            if (sentForm) {
                p = Lit(p, "TAGCONTROL{tagid: ");
                p = Id(p, ReadU64(f + 4));
                p = Lit(p, ", anchorid: ");
                p = Id(p, ReadU64(f + 12));
                p = Lit(p, ", tps: ");
                p = U(p, f[20]);
                p = Lit(p, ", slot: ");
                p = U(p, f[21]);
                return Put(p, '}');
            }
            p = Lit(p, "TAGCONTROLRSP{tagid: ");
            p = Id(p, ReadU64(f + 4));
            p = Lit(p, ", status: ");
            p = U(p, f[12]);
            return Put(p, '}');
        case kTypeReg:
            return FormatAnchorInfo(f, Lit(p, "REG{anchorid: "));
        case kTypePosInt:
            p = Lit(p, "POS{seq: ");
            p = U(p, ReadU16(f + 4));
            p = Lit(p, ", id: ");
            p = ShortId(p, ReadU16(f + 6));
            p = Lit(p, ", x: ");
            p = S(p, ReadI16(f + 8));
            p = Lit(p, ", y: ");
            p = S(p, ReadI16(f + 10));
            p = Lit(p, ", z: ");
            p = S(p, ReadI16(f + 12));
            p = Lit(p, ", a: ");
            p = S(p, ReadI16(f + 14));
            return Put(p, '}');
        case kTypeImu:
            p = Lit(p, "IMU{seq: ");
            p = U(p, ReadU16(f + 4));
            p = Lit(p, ", id: ");
            p = ShortId(p, ReadU16(f + 6));
            p = Lit(p, ", a: ");
            p = S(p, ReadI16(f + 8));
            return Put(p, '}');
        case kTypeAposReq:
            // rsv is read as an unsigned 16-bit field.
            p = Lit(p, "APOSREQ{seq: ");
            p = U(p, ReadU16(f + 4));
            p = Lit(p, ", id: ");
            p = ShortId(p, ReadU16(f + 6));
            p = Lit(p, ", rsv: ");
            p = U(p, ReadU16(f + 8));
            return Put(p, '}');
        case kTypeAposRsp:
            p = Lit(p, "APOSRSP{seq: ");
            p = U(p, ReadU16(f + 4));
            p = Lit(p, ", h: ");
            p = U(p, ReadU16(f + 6));
            p = Lit(p, ", n: ");
            p = U(p, f[8]);
            return Lit(p, ", ......}");
        case kTypeWsd:
            return FormatWsd(f, p);
        case kTypeSetTrack:
            return FormatSetTrack(f, p);
        case kTypeQueryInfo:
            if (sentForm) {
                p = Lit(p, "QUERYINFO{anchorid: ");
                p = Id(p, ReadU64(f + 4));
                return Put(p, '}');
            }
            return FormatAnchorInfo(f, Lit(p, "QiRSP{anchorid: "));
        case kTypeAck:
            p = Lit(p, "ACK{status: ");
            p = U(p, f[4]);
            return Put(p, '}');
        case kTypePosFloat:
            p = Lit(p, "POS{sequence: ");
            p = U(p, ReadU16(f + 4));
            p = Lit(p, ", id: ");
            p = Id(p, ReadU64(f + 6));
            p = Lit(p, ", x: ");
            p = Fixed<2>(p, static_cast<double>(ReadF32(f + 14)));
            p = Lit(p, ", y: ");
            p = Fixed<2>(p, static_cast<double>(ReadF32(f + 18)));
            p = Lit(p, ", z: ");
            p = Fixed<2>(p, static_cast<double>(ReadF32(f + 22)));
            p = Lit(p, ", azimuth: ");
            p = Fixed<2>(p, static_cast<double>(ReadF32(f + 26)));
            return Put(p, '}');
        case kTypeHeartbeat:
            p = Lit(p, "HEARTBEATING{sequence: ");
            p = U(p, ReadU16BE(f + 4));
            p = Lit(p, ", anchorid: ");
            p = Id(p, ReadU64(f + 6));
            p = Lit(p, ", status: ");
            p = U(p, ReadU16(f + 14));
            return Put(p, '}');
        case kTypeDiscovery:
            if (sentForm) {
                p = Lit(p, "DISCOVERY{sequence: ");
                p = U(p, ReadU16(f + 4));
                p = Lit(p, ", port: ");
                p = U(p, ReadU16(f + 6));
                p = Lit(p, ", ip: ");
                p = U(p, f[8]);
                p = Put(p, '.');
                p = U(p, f[9]);
                p = Put(p, '.');
                p = U(p, f[10]);
                p = Put(p, '.');
                p = U(p, f[11]);
                return Put(p, '}');
            }
            p = Lit(p, "DISCOVERYRSP{anchorid: ");
            p = Id(p, ReadU64(f + 4));
            p = Lit(p, ", anchorip: 0x");
            p = Hex8(p, ReadU32(f + 14));
            p = Lit(p, ", anchorport: ");
            p = U(p, ReadU16(f + 12));
            return Put(p, '}');
        case kTypeReset:
            if (sentForm) {
                p = Lit(p, "RESET{anchorid: ");
                p = Id(p, ReadU64(f + 4));
                return Put(p, '}');
            }
            return FormatDelayResponse(f, Lit(p, "RESETRSP{anchorid: "));
        case kTypeUpdate:
            if (sentForm) {
                p = Lit(p, "UPDATE{anchorid: ");
                p = Id(p, ReadU64(f + 4));
                p = Lit(p, ", url: ");
                p = FormatUrl(f, p);
                return Put(p, '}');
            }
            return FormatDelayResponse(f, Lit(p, "UPDATERSP{anchorid: "));
        case kTypeDefault:
            if (sentForm) {
                p = Lit(p, "DEFAULT{anchorid: ");
                p = Id(p, ReadU64(f + 4));
                return Put(p, '}');
            }
            return FormatDelayResponse(f, Lit(p, "DEFAULTRSP{anchorid: "));
        default:
            return nullptr;
    }
}

// Types that the recording files carry.
bool HasLogLine(std::uint8_t type) {
    switch (type) {
        case kTypeTof:
        case kTypeToa:
        case kTypeSos:
        case kTypeSync:
        case kTypePosInt:
        case kTypeImu:
        case kTypeAposReq:
        case kTypeAposRsp:
        case kTypeWsd:
        case kTypePosFloat:
            return true;
        default:
            return false;
    }
}

inline void Put2(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
}

// "yyyy-MM-dd HH:mm:ss." of the last second this thread formatted.
struct StampCache {
    std::int64_t second = INT64_MIN;
    char text[20] = {};
};
thread_local StampCache t_stampCache;

}  // namespace

int FormatStampText(std::uint32_t stamp, char* out) {
    // The key is the absolute local time, so a moved clock origin never hits a stale entry.
    const std::int64_t ms = ClockOriginLocalMs() + static_cast<std::int64_t>(stamp);
    std::int64_t second = ms / 1000;
    int milli = static_cast<int>(ms % 1000);
    if (milli < 0) {
        milli += 1000;
        --second;
    }
    StampCache& cache = t_stampCache;
    if (cache.second != second) {
        const LocalTime t = EpochMsToLocalTime(second * 1000);
        // The text has a fixed width: years outside 0..9999 are clamped.
        const int year = t.year < 0 ? 0 : (t.year > 9999 ? 9999 : t.year);
        char* p = cache.text;
        Put2(p, year / 100);
        Put2(p + 2, year % 100);
        p[4] = '-';
        Put2(p + 5, t.month);
        p[7] = '-';
        Put2(p + 8, t.day);
        p[10] = ' ';
        Put2(p + 11, t.hour);
        p[13] = ':';
        Put2(p + 14, t.minute);
        p[16] = ':';
        Put2(p + 17, t.second);
        p[19] = '.';
        cache.second = second;
    }
    std::memcpy(out, cache.text, sizeof cache.text);
    out[20] = static_cast<char>('0' + milli / 100);
    Put2(out + 21, milli % 100);
    return kStampTextSize;
}

int RenderMessageText(const std::uint8_t* bytes, int count, int sentForm, char16_t* out, int capacity) {
    if (bytes == nullptr || out == nullptr || capacity <= 0 || count < kFrameMin) return 0;
    if (bytes[0] != kMagic0 || bytes[1] != kMagic1 || count != bytes[3] + kFrameOverhead) return 0;
    char text[kTextMax];
    const FieldView view(bytes);
    const char* end = FormatFrame(view.get(), sentForm != 0, text);
    if (end == nullptr) return 0;
    int n = static_cast<int>(end - text);
    if (n > capacity) n = capacity;  // cut to the caller's buffer
    for (int k = 0; k < n; ++k) out[k] = static_cast<char16_t>(static_cast<unsigned char>(text[k]));
    return n;
}

int RenderLogLine(const RecordSlot* record, char* out) {
    if (record == nullptr || out == nullptr) return 0;
    const int length = record->length;
    if (length < kRecordHeaderSize + kFrameMin || length > static_cast<int>(sizeof(RecordSlot))) return 0;
    const std::uint8_t* frame = record->payload;
    if (frame[0] != kMagic0 || frame[1] != kMagic1) return 0;
    if (length != frame[3] + kFrameOverhead + kRecordHeaderSize) return 0;  // the whole frame is held
    if (!HasLogLine(frame[2])) return 0;

    char text[kTextMax];
    const FieldView view(frame);
    const char* end = FormatFrame(view.get(), false, text);
    if (end == nullptr) return 0;
    constexpr int kTextStart = kStampTextSize + 1;
    constexpr int kTextRoom = kLogLineMax - 2 - kTextStart;
    int n = static_cast<int>(end - text);
    if (n > kTextRoom) n = kTextRoom;  // a longer text is cut here, before CR LF
    FormatStampText(record->stamp, out);
    out[kStampTextSize] = ' ';
    std::memcpy(out + kTextStart, text, static_cast<std::size_t>(n));
    n += kTextStart;
    out[n++] = '\r';
    out[n++] = '\n';
    return n;
}

int RenderRecordText(const RecordSlot& record, char16_t* out, int capacity) {
    int sentForm = 0;
    switch (record.kind) {
        case kKindReceivedFrame:
        case kKindReceivedFragment:
            sentForm = 0;
            break;
        case kKindSentFrame:
        case kKindSentFragment:
            sentForm = 1;
            break;
        default:
            return 0;
    }
    int count = static_cast<int>(record.length) - kRecordHeaderSize;
    if (count < 0) return 0;
    if (count > kRecordPayloadMax) count = kRecordPayloadMax;
    return RenderMessageText(record.payload, count, sentForm, out, capacity);
}

}  // namespace ostrel
