#include "core/base64.hpp"

#include <array>

namespace dedu::base64 {
namespace {

constexpr std::uint32_t bad = 0x01000000;  // set in every entry of a non-alphabet byte

constexpr int sextet(unsigned char c, bool url_safe_too) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || (url_safe_too && c == '-')) return 62;
    if (c == '/' || (url_safe_too && c == '_')) return 63;
    return -1;
}

// One table per position in a group, each holding the character's six bits
// already shifted into place, so a group decodes with four loads and ORs and
// a single check of the `bad` flag.
using Table = std::array<std::uint32_t, 256>;
constexpr Table make_table(int shift, bool url_safe_too) {
    Table t{};
    for (int c = 0; c < 256; ++c) {
        const int v = sextet(static_cast<unsigned char>(c), url_safe_too);
        t[c] = v < 0 ? bad : static_cast<std::uint32_t>(v) << shift;
    }
    return t;
}

constexpr std::array<Table, 4> standard = {make_table(18, false), make_table(12, false), make_table(6, false),
                                           make_table(0, false)};
constexpr std::array<Table, 4> both = {make_table(18, true), make_table(12, true), make_table(6, true),
                                       make_table(0, true)};

void put3(unsigned char* o, std::uint32_t w) {
    o[0] = static_cast<unsigned char>(w >> 16);
    o[1] = static_cast<unsigned char>(w >> 8);
    o[2] = static_cast<unsigned char>(w);
}

}  // namespace

bool is_alphabet(char c) { return (standard[3][static_cast<unsigned char>(c)] & bad) == 0; }

Decoder::Decoder(bool url_safe_too) {
    const auto& t = url_safe_too ? both : standard;
    for (int k = 0; k < 4; ++k) table_[k] = t[k].data();
}

bool Decoder::fail(DecodeErrorKind kind, std::size_t offset) {
    failed_ = true;
    error_ = {kind, offset};
    return false;
}

Decoder::Fed Decoder::feed(std::string_view in, char* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    auto* o = reinterpret_cast<unsigned char*>(out);
    const std::size_t n = in.size(), base = pos_;
    std::size_t i = 0;
    const std::uint32_t *t0 = table_[0], *t1 = table_[1], *t2 = table_[2], *t3 = table_[3];
    while (!failed_ && i < n) {
        if (pad_ > 0) {
            // Only more '=' may follow the first one.
            const unsigned char c = p[i];
            if (c != '=') {
                if ((t3[c] & bad) == 0) fail(DecodeErrorKind::InvalidCharacter, pad_start_);
                break;
            }
            ++pad_;
            ++i;
            continue;
        }
        if (pending_ == 0) {
            for (; i + 4 <= n; i += 4) {
                const std::uint32_t w = t0[p[i]] | t1[p[i + 1]] | t2[p[i + 2]] | t3[p[i + 3]];
                if (w & bad) break;
                put3(o, w);
                o += 3;
            }
            if (i == n) break;
        }
        // One character at a time: the end of a piece, or a group that holds
        // something other than the alphabet.
        const unsigned char c = p[i];
        const std::uint32_t v = table_[pending_][c];
        if (v & bad) {
            if (c != '=') break;  // not ours: the caller looks at it
            pad_ = 1;
            pad_start_ = base + i;
            ++i;
            continue;
        }
        group_ |= v;
        ++i;
        if (++pending_ == 4) {
            put3(o, group_);
            o += 3;
            group_ = 0;
            pending_ = 0;
        }
    }
    pos_ = base + i;
    return {i, static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(out))};
}

Result<std::size_t, DecodeError> Decoder::finish(char* out) {
    if (failed_) return unexpected(error_);
    const std::size_t last = (pad_ > 0 ? pad_start_ : pos_) - 1;  // the last character of the alphabet
    if (pending_ == 1) fail(DecodeErrorKind::InvalidLength, last);
    const std::size_t full_pad = pending_ == 0 ? 0 : 4 - pending_;
    if (!failed_ && pad_ > full_pad) fail(DecodeErrorKind::InvalidPadding, pad_start_ + full_pad);
    // Two characters give one byte (the last one's low 4 bits unused),
    // three give two bytes (the last one's low 2 bits unused).
    if (!failed_ && pending_ != 0 && (group_ & (pending_ == 2 ? 0x00F000u : 0x0000C0u)))
        fail(DecodeErrorKind::NonZeroTrailingBits, last);
    if (failed_) return unexpected(error_);
    if (pending_ == 0) return std::size_t{0};
    out[0] = static_cast<char>(group_ >> 16);
    if (pending_ == 3) out[1] = static_cast<char>(group_ >> 8);
    return std::size_t{pending_ - 1};
}

Result<std::size_t, DecodeError> decode_into(std::string_view in, char* out) {
    Decoder d;
    const Decoder::Fed f = d.feed(in, out);
    if (!d.failed() && f.consumed < in.size())
        return unexpected(
            DecodeError{DecodeErrorKind::InvalidCharacter, d.in_padding() ? d.padding_start() : f.consumed});
    auto last = d.finish(out + f.written);
    if (!last) return unexpected(last.error());
    return f.written + *last;
}

Result<std::string, DecodeError> decode(std::string_view in) {
    std::string out(decoded_size_bound(in.size()), '\0');
    auto n = decode_into(in, out.data());
    if (!n) return unexpected(n.error());
    out.resize(*n);
    return out;
}

}  // namespace dedu::base64
