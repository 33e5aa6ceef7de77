#pragma once
// Text rules shared by the API: UTF-8 decoding, Unicode white space, trimming.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dedu::text {

// One decoded scalar value and the number of bytes it took. Invalid input
// decodes as U+FFFD taking one byte.
struct Decoded {
    char32_t cp;
    std::size_t len;
};
Decoded decode_utf8(std::string_view s, std::size_t pos);
void append_utf8(std::string& out, char32_t cp);

// Characters with the Unicode White_Space property.
bool is_white_space(char32_t cp);
// U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t cp);

// Removes white space from both ends (the text must be valid UTF-8).
std::string_view trim(std::string_view s);

// Number of scalar values of valid UTF-8.
std::size_t char_count(std::string_view s);
// The first n scalar values of valid UTF-8.
std::string_view take_chars(std::string_view s, std::size_t n);

// The first bad sequence of a text, described as a UTF-8 decoder does:
// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I". Nothing for valid UTF-8.
std::optional<std::string> utf8_error(std::string_view s);

// A piece of a longer text checked as UTF-8: `valid` bytes at its start are
// whole valid sequences. When `bad_len` is 0, what follows (if anything) is
// the start of a sequence cut by the end of the piece; else a bad sequence
// of `bad_len` bytes starts there.
struct Utf8Prefix {
    std::size_t valid;
    std::size_t bad_len;
};
Utf8Prefix check_utf8_prefix(std::string_view s);
// The texts of utf8_error for a bad sequence found at `index` of a whole
// text, and for a sequence cut by its end.
std::string utf8_invalid_text(std::size_t bad_len, std::size_t index);
std::string utf8_incomplete_text(std::size_t index);

// Replaces each invalid sequence by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// The value of a hexadecimal digit (either case), or -1.
int hex_value(char c);

// Decodes %XX escapes; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);

// ASCII-only case mapping; see the note in text.cpp on why it is enough
// for the comparisons the path rules make.
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);

}  // namespace dedu::text
