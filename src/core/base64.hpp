#pragma once
// Strict RFC 4648 base64 decoding, standard alphabet (optionally the URL-safe
// one beside it), whole or piece by piece.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dedu::base64 {

enum class DecodeErrorKind {
    InvalidCharacter,    // a byte outside the alphabet, or '=' before the end
    InvalidPadding,      // more '=' at the end than the last group can take
    InvalidLength,       // a last group of a single character
    NonZeroTrailingBits  // the last character carries bits that encode nothing
};

struct DecodeError {
    DecodeErrorKind kind;
    std::size_t offset;  // index of the offending byte in the input

    bool operator==(const DecodeError&) const = default;
};

// Most bytes that `in_len` base64 characters can decode to.
constexpr std::size_t decoded_size_bound(std::size_t in_len) { return (in_len + 3) / 4 * 3; }

// Decodes text that may arrive in pieces split anywhere. Padding at the end
// may be complete, partial or absent. Errors are found in reading order.
class Decoder {
public:
    // `url_safe_too`: '-' and '_' are taken as '+' and '/'.
    explicit Decoder(bool url_safe_too = false);

    // Decodes characters from the start of `in` into `out`, which must hold
    // decoded_size_bound(in.size()) bytes. Stops before the first character
    // that is neither of the alphabet nor '=', and at an error (see error()).
    struct Fed {
        std::size_t consumed;  // characters taken from `in`
        std::size_t written;   // bytes written to `out`
    };
    Fed feed(std::string_view in, char* out);

    // The end of the text: writes the last bytes of an unfinished group into
    // `out` (room for 2) and returns their number, or the error.
    Result<std::size_t, DecodeError> finish(char* out);

    bool failed() const { return failed_; }
    // Offset of the first '=' when padding has begun.
    bool in_padding() const { return pad_ > 0; }
    std::size_t padding_start() const { return pad_start_; }

private:
    bool fail(DecodeErrorKind kind, std::size_t offset);

    const std::uint32_t* table_[4];
    std::uint32_t group_ = 0;  // sextets of the unfinished group, shifted into place
    unsigned pending_ = 0;     // characters in the unfinished group
    std::size_t pos_ = 0;      // characters taken so far
    std::size_t pad_ = 0;      // '=' taken so far
    std::size_t pad_start_ = 0;
    bool failed_ = false;
    DecodeError error_{};
};

// Decodes `in` into `out`, which must hold decoded_size_bound(in.size())
// bytes; returns the number of bytes written.
Result<std::size_t, DecodeError> decode_into(std::string_view in, char* out);

// Decodes `in` into a new byte string.
Result<std::string, DecodeError> decode(std::string_view in);

// True when `c` is a character of the standard alphabet (padding excluded).
bool is_alphabet(char c);

}  // namespace dedu::base64
