// Locale-independent text building into bounded buffers, and UTF conversions.
#pragma once
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

// Appends into a fixed buffer of `cap` characters (no terminator is counted in `cap`;
// callers that need a NUL pass cap - 1). Output beyond the capacity is dropped and
// `truncated` is set. Numbers never depend on the process locale.
template <typename CharT>
class BoundedText {
public:
    BoundedText(CharT* buf, int cap) : buf_(buf), cap_(cap < 0 ? 0 : cap) {}

    int size() const { return len_; }
    bool truncated() const { return truncated_; }
    CharT* data() const { return buf_; }
    void resize(int n) {
        if (n >= 0 && n <= len_) len_ = n;
    }

    void put(char c) {
        if (len_ < cap_) buf_[len_++] = static_cast<CharT>(static_cast<unsigned char>(c));
        else truncated_ = true;
    }
    void putWide(char16_t c) {
        if (len_ < cap_) buf_[len_++] = static_cast<CharT>(c);
        else truncated_ = true;
    }
    void append(std::string_view s) {
        for (char c : s) put(c);
    }
    void append(std::u16string_view s) {
        for (char16_t c : s) putWide(c);
    }
    void appendInt(std::int64_t v) {
        char tmp[24];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
        append(std::string_view(tmp, static_cast<std::size_t>(r.ptr - tmp)));
    }
    void appendUInt(std::uint64_t v) {
        char tmp[24];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
        append(std::string_view(tmp, static_cast<std::size_t>(r.ptr - tmp)));
    }
    // Hexadecimal with at least minDigits digits (zero-padded), upper or lower case.
    void appendHex(std::uint64_t v, int minDigits = 1, bool upper = true) {
        char tmp[24];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, v, 16);
        int n = static_cast<int>(r.ptr - tmp);
        for (int i = n; i < minDigits; ++i) put('0');
        for (int i = 0; i < n; ++i) {
            char c = tmp[i];
            if (upper && c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
            put(c);
        }
    }
    // Zero-padded decimal of at least `width` digits (for times).
    void appendPadded(std::uint64_t v, int width) {
        char tmp[24];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
        int n = static_cast<int>(r.ptr - tmp);
        for (int i = n; i < width; ++i) put('0');
        append(std::string_view(tmp, static_cast<std::size_t>(n)));
    }
    // Fixed notation like printf("%.*f"); inf and nan as printf prints them.
    void appendFixed(double v, int precision) {
        char tmp[400];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed, precision);
        if (r.ec != std::errc()) {
            truncated_ = true;
            return;
        }
        std::string_view s(tmp, static_cast<std::size_t>(r.ptr - tmp));
        append(s);
    }

private:
    CharT* buf_;
    int cap_;
    int len_ = 0;
    bool truncated_ = false;
};

// UTF-8 <-> UTF-16 (invalid input becomes U+FFFD).
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);
// True when the bytes are valid UTF-8.
bool IsValidUtf8(std::string_view s);
// ASCII-only text widened.
std::u16string AsciiToUtf16(std::string_view s);

}  // namespace ostrel
