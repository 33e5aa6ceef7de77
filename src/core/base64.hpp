#pragma once
// Strict RFC 4648 base64 decoding, standard alphabet.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace dedu::base64 {

enum class DecodeErrorKind {
    InvalidCharacter,   // a byte outside the alphabet, or '=' before the end
    InvalidPadding,     // more '=' at the end than the last group can take
    InvalidLength,      // a last group of a single character
    NonZeroTrailingBits // the last character carries bits that encode nothing
};

struct DecodeError {
    DecodeErrorKind kind;
    std::size_t offset;  // index of the offending byte in the input

    bool operator==(const DecodeError&) const = default;
};

// Most bytes that `in_len` base64 characters can decode to.
constexpr std::size_t decoded_size_bound(std::size_t in_len) { return (in_len + 3) / 4 * 3; }

// Decodes `in` into `out`, which must hold decoded_size_bound(in.size())
// bytes; returns the number of bytes written. Padding at the end may be
// complete, partial or absent.
Result<std::size_t, DecodeError> decode_into(std::string_view in, char* out);

// Decodes `in` into a new byte string.
Result<std::string, DecodeError> decode(std::string_view in);

// True when `c` is a character of the standard alphabet (padding excluded).
bool is_alphabet(char c);

}  // namespace dedu::base64
