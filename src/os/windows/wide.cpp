/*
 * Converts between UTF-16 wide strings and UTF-8 without a system call. convert walks the code
 * units, joins each high-low surrogate pair into one code point, and either replaces a lone
 * surrogate with U+FFFD or stops at it; narrow and narrow_strict choose between those two modes.
 * widen goes the other way, decoding with text::decode_utf8 and splitting code points above U+FFFF
 * into surrogate pairs.
 */
#include "os/windows/wide.hpp"

#include "base/text.hpp"

namespace dedu::os::win {

namespace {

bool is_high(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Appends the UTF-8 of w; false at the first unpaired surrogate when strict.
bool convert(std::wstring_view w, std::string& out, bool strict) {
    // Every code unit yields at least one byte, so w.size() is a lower bound on the output.
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        // Going through char16_t keeps the unit in 0..0xFFFF before it widens to char32_t.
        char32_t cp = static_cast<char16_t>(w[i]);
        if (is_high(w[i]) && i + 1 < w.size() && is_low(w[i + 1])) {
            // For the pair D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char16_t>(w[i + 1]) - 0xDC00);
            ++i;
        } else if (is_high(w[i]) || is_low(w[i])) {
            // The bytes already appended stay in `out`, but narrow_strict discards them on false.
            if (strict) return false;
            cp = 0xFFFD;
        }
        text::append_utf8(out, cp);
    }
    return true;
}

}  // namespace

std::string narrow(std::wstring_view w) {
    std::string out;
    // In lenient mode convert always returns true, so the result is never cut short.
    convert(w, out, false);
    return out;
}

std::optional<std::string> narrow_strict(std::wstring_view w) {
    std::string out;
    if (!convert(w, out, true)) return std::nullopt;
    return out;
}

std::wstring widen(std::string_view s) {
    std::wstring out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const text::Decoded d = text::decode_utf8(s, i);
        i += d.len;
        if (d.cp >= 0x10000) {
            // For 0x1F600, the offset 0xF600 gives high 0xD800 + 0x3D = 0xD83D and low 0xDC00 +
            // 0x200 = 0xDE00.
            out += static_cast<wchar_t>(0xD800 + ((d.cp - 0x10000) >> 10));
            out += static_cast<wchar_t>(0xDC00 + ((d.cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<wchar_t>(d.cp);
        }
    }
    return out;
}

}  // namespace dedu::os::win
