#include "base/text.hpp"

#include <cstdint>
#include <cstring>

#include "base/format.hpp"

namespace dedu::text {

namespace {

// Length of the longest prefix of s[pos..] that is a valid or possibly
// valid start of a UTF-8 sequence, with the sequence's full length.
struct SeqCheck {
    std::size_t valid_prefix;  // bytes that belong to the sequence
    std::size_t full;          // length the sequence needs (0 for an invalid lead)
};

SeqCheck check_seq(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 < 0x80) return {1, 1};
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 0};
    }
    std::size_t i = 1;
    for (; i < need && pos + i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) return {i, need};
    }
    return {i, need};
}

}  // namespace

Decoded decode_utf8(std::string_view s, std::size_t pos) {
    const SeqCheck c = check_seq(s, pos);
    if (c.full == 0 || c.valid_prefix < c.full) return {0xFFFD, 1};
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (c.full == 1) return {b0, 1};
    char32_t cp = b0 & (0xFF >> (c.full + 1));
    for (std::size_t i = 1; i < c.full; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
    return {cp, c.full};
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        const Decoded d = decode_utf8(s, b);
        if (!is_white_space(d.cp)) break;
        b += d.len;
    }
    std::size_t e = s.size();
    while (e > b) {
        // Step back to the start of the last scalar value.
        std::size_t p = e - 1;
        while (p > b && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
        const Decoded d = decode_utf8(s, p);
        if (p + d.len != e || !is_white_space(d.cp)) break;
        e = p;
    }
    return s.substr(b, e - b);
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += decode_utf8(s, i).len) ++n;
    return n;
}

std::string_view take_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) i += decode_utf8(s, i).len;
    return s.substr(0, i);
}

Utf8Prefix check_utf8_prefix(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Runs of ASCII, 32 and then eight bytes at a time (request bodies
        // are mostly ASCII).
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        if (i + 32 <= s.size()) {
            std::uint64_t w[4];
            std::memcpy(w, s.data() + i, sizeof w);
            if (((w[0] | w[1] | w[2] | w[3]) & highs) == 0) {
                i += 32;
                continue;
            }
        }
        if (i + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if ((w & highs) == 0) {
                i += 8;
                continue;
            }
        }
        const SeqCheck c = check_seq(s, i);
        if (c.full != 0 && c.valid_prefix == c.full) {
            i += c.full;
            continue;
        }
        if (c.full != 0 && i + c.valid_prefix == s.size()) return {i, 0};
        return {i, c.full == 0 ? 1 : c.valid_prefix};
    }
    return {i, 0};
}

std::string utf8_invalid_text(std::size_t bad_len, std::size_t index) {
    return fill("invalid utf-8 sequence of {} bytes from index {}", bad_len, index);
}

std::string utf8_incomplete_text(std::size_t index) {
    return fill("incomplete utf-8 byte sequence from index {}", index);
}

std::optional<std::string> utf8_error(std::string_view s) {
    const Utf8Prefix p = check_utf8_prefix(s);
    if (p.bad_len != 0) return utf8_invalid_text(p.bad_len, p.valid);
    if (p.valid < s.size()) return utf8_incomplete_text(p.valid);
    return std::nullopt;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const SeqCheck c = check_seq(s, i);
        if (c.full != 0 && c.valid_prefix == c.full) {
            out.append(s.substr(i, c.full));
            i += c.full;
        } else {
            out += "\xEF\xBF\xBD";
            i += c.full == 0 ? 1 : c.valid_prefix;
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Why ASCII case mapping suffices. The path rules compare a mapped text
// with ASCII words only: upper-cased stems with the device names CON, PRN,
// AUX, NUL, COM1-9 and LPT1-9, lower-cased components with "dedu" and
// "downloads" (and "下载", which has no case). A text holding a non-ASCII
// character can equal such a word after full Unicode mapping only if that
// character maps to ASCII letters. Under full upper-case mapping these are
// U+0131 -> I, U+017F -> S, U+00DF -> SS and the ligatures U+FB00..U+FB06
// -> FF, FI, FL, FFI, FFL, ST, ST: each brings an F, I or S, and no device
// name has one of these letters. Under full lower-case mapping the only one
// is the Kelvin sign U+212A -> k, and neither word has a k (U+0130 maps to
// i followed by U+0307, which is not ASCII). So the full mapping and the
// ASCII mapping give the same answers; tests/base/text_test.cpp checks the
// characters named here.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace dedu::text
