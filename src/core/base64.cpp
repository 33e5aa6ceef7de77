#include "core/base64.hpp"

#include <array>
#include <cstdint>

namespace dedu::base64 {
namespace {

constexpr std::uint32_t bad = 0x01000000;  // set in every entry of a non-alphabet byte

constexpr int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// One table per position in a group, each holding the character's six bits
// already shifted into place, so a group decodes with four loads and ORs and
// a single check of the `bad` flag.
constexpr std::array<std::uint32_t, 256> make_table(int shift) {
    std::array<std::uint32_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const int v = sextet(static_cast<unsigned char>(c));
        t[c] = v < 0 ? bad : static_cast<std::uint32_t>(v) << shift;
    }
    return t;
}

constexpr auto t0 = make_table(18);
constexpr auto t1 = make_table(12);
constexpr auto t2 = make_table(6);
constexpr auto t3 = make_table(0);

inline unsigned char at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

DecodeError invalid_in(std::string_view s, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (t3[at(s, i)] & bad) return {DecodeErrorKind::InvalidCharacter, i};
    return {DecodeErrorKind::InvalidCharacter, from};  // not reached
}

}  // namespace

bool is_alphabet(char c) { return (t3[static_cast<unsigned char>(c)] & bad) == 0; }

Result<std::size_t, DecodeError> decode_into(std::string_view in, char* out) {
    // Split off the padding; only its amount is checked here, '=' elsewhere
    // is an invalid character for the loops below.
    std::size_t body = in.size();
    while (body > 0 && in[body - 1] == '=') --body;
    const std::size_t pad = in.size() - body;
    const std::size_t tail = body % 4;
    if (tail == 1) return unexpected(DecodeError{DecodeErrorKind::InvalidLength, body - 1});
    const std::size_t full_pad = tail == 0 ? 0 : 4 - tail;
    if (pad > full_pad) return unexpected(DecodeError{DecodeErrorKind::InvalidPadding, body + full_pad});

    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    auto* o = reinterpret_cast<unsigned char*>(out);
    const std::size_t groups_end = body - tail;
    for (std::size_t i = 0; i < groups_end; i += 4) {
        const std::uint32_t w = t0[p[i]] | t1[p[i + 1]] | t2[p[i + 2]] | t3[p[i + 3]];
        if (w & bad) return unexpected(invalid_in(in, i, i + 4));
        o[0] = static_cast<unsigned char>(w >> 16);
        o[1] = static_cast<unsigned char>(w >> 8);
        o[2] = static_cast<unsigned char>(w);
        o += 3;
    }

    if (tail != 0) {
        const std::size_t i = groups_end;
        std::uint32_t w = t0[p[i]] | t1[p[i + 1]];
        if (tail == 3) w |= t2[p[i + 2]];
        if (w & bad) return unexpected(invalid_in(in, i, body));
        // Two characters give one byte (the last one's low 4 bits unused),
        // three give two bytes (the last one's low 2 bits unused).
        const std::uint32_t unused = tail == 2 ? 0x00F000 : 0x0000C0;
        if (w & unused) return unexpected(DecodeError{DecodeErrorKind::NonZeroTrailingBits, body - 1});
        *o++ = static_cast<unsigned char>(w >> 16);
        if (tail == 3) *o++ = static_cast<unsigned char>(w >> 8);
    }
    return static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(out));
}

Result<std::string, DecodeError> decode(std::string_view in) {
    std::string out(decoded_size_bound(in.size()), '\0');
    auto n = decode_into(in, out.data());
    if (!n) return unexpected(n.error());
    out.resize(*n);
    return out;
}

}  // namespace dedu::base64
