#pragma once
// Strict JSON reader for request records.
//
// A record is declared once by specialising `Record<T>` with its name and its
// fields in declared order:
//
//   template <> struct dedu::json_read::Record<CreateFolderRequest> {
//       static constexpr std::string_view name = "CreateFolderRequest";
//       static constexpr auto fields =
//           std::make_tuple(field("path", &CreateFolderRequest::path));
//   };
//
// and `read_record<T>(body)` reads it. The record may be given as an object
// (members in any order, unknown members skipped, duplicates refused) or as an
// array of its fields in declared order. Member types: std::string (required,
// null refused), std::optional<std::string> (absent or null is nullopt), a
// declared record, std::optional of a declared record (absent or null is
// nullopt), and std::vector or Capped of a declared record.
//
// Errors are the reader's texts followed by " at line L column C", where C is
// the number of bytes of line L consumed when reading stopped.
//
// A body may be read with the content of one string value taken out (see
// `Elision`): it then reads as if that string were empty, and positions are
// still those of the whole body.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace dedu::json_read {

// A sequence of records of which only the first Max are kept: every element
// is read and checked all the same, and `count` is the length of the whole
// sequence. So a long sequence holds no more memory than Max records.
template <class R, std::size_t Max>
struct Capped {
    std::vector<R> kept;
    std::size_t count = 0;
};

// Specialised for every record type; see above.
template <class T>
struct Record;

template <class C, class M>
struct Field {
    std::string_view name;
    M C::*member;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
    return {name, member};
}

template <class T>
concept DeclaredRecord = requires {
    { Record<T>::name } -> std::convertible_to<std::string_view>;
    Record<T>::fields;
};

// `length` bytes taken out of a body at `offset`: the content of one string
// value, whose bytes the reader would take as they are (no quote, backslash
// or control character), so no line break either.
struct Elision {
    std::size_t offset = 0;
    std::size_t length = 0;
};

namespace detail {

enum class Code {
    eof_while_parsing_list,
    eof_while_parsing_object,
    eof_while_parsing_string,
    eof_while_parsing_value,
    expected_colon,
    expected_list_comma_or_end,
    expected_object_comma_or_end,
    expected_some_ident,
    expected_some_value,
    invalid_escape,
    invalid_number,
    number_out_of_range,
    invalid_unicode_code_point,
    control_character_while_parsing_string,
    key_must_be_a_string,
    lone_leading_surrogate_in_hex_escape,
    trailing_comma,
    trailing_characters,
    unexpected_end_of_hex_escape,
};

std::string_view code_text(Code code);

// Byte-level reader over one body. Every operation that fails records an
// error and returns false; only the first error is kept. Errors raised by
// the record logic (missing, duplicate, invalid length) carry no position
// until `fix_position` places them where reading stands.
class Reader {
public:
    explicit Reader(std::string_view input, Elision elided = {}) : in_(input), elided_(elided) {}

    // Skips JSON white space; the next byte without consuming it, or -1 at
    // the end of the input.
    int peek_ws();
    void eat() { ++pos_; }

    // Positioned errors: at the last consumed byte, or counting the peeked
    // byte as consumed.
    void error(Code code);
    void peek_error(Code code);
    // An error placed later by fix_position.
    void custom(std::string text);
    void fix_position();
    bool failed() const { return has_error_; }
    // "<text> at line L column C".
    std::string error_text() const;

    // A string value (after white space); anything else is an invalid type
    // with "a string" expected.
    bool read_string(std::string& out);
    bool read_optional_string(std::optional<std::string>& out);
    // Reads a null if one is ahead (after white space); false on a broken literal.
    bool read_null(bool& found);
    // Describes the value ahead as an invalid type (consuming scalars).
    void invalid_type(std::string_view expected);

    // Object and array plumbing. next_key / next_element: 1 when a key was
    // read / an element follows, 0 at the closing bracket, -1 on error.
    int next_key(bool& first, std::string& key);
    bool object_colon();
    int next_element(bool& first);
    bool end_seq();
    bool end_map();
    // Trailing white space only.
    bool end();
    // Skips one value of any depth without recursion.
    bool skip_value();

private:
    struct Number {
        enum Kind { u64, i64, f64 } kind;
        std::uint64_t u;
        std::int64_t i;
        double f;
    };

    int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
    int next() { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_++]) : -1; }
    void set_error(std::string text, std::size_t index, bool positioned);

    bool parse_ident(std::string_view rest);
    void skip_to_escape();
    bool parse_str(std::string& out);
    bool parse_escape(std::string& out);
    bool parse_unicode_escape(std::string& out);
    bool decode_hex_escape(std::uint16_t& out);
    bool ignore_str();
    bool ignore_escape();
    bool parse_integer(bool positive, Number& out);
    bool parse_number(bool positive, std::uint64_t significand, Number& out);
    bool parse_decimal(bool positive, std::uint64_t significand, std::int32_t exp_before, double& out);
    bool parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp, double& out);
    bool parse_long_integer(bool positive, std::uint64_t significand, double& out);
    bool parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent, double& out);
    bool parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp, double& out);
    bool f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent, double& out);
    bool ignore_integer();
    bool ignore_decimal();
    bool ignore_exponent();

    std::string_view in_;
    Elision elided_;
    std::size_t pos_ = 0;
    bool has_error_ = false;
    bool positioned_ = false;
    std::size_t error_index_ = 0;
    std::string error_message_;
    std::vector<char> frames_;  // open containers of a skipped value
};

// Rust Debug form of a string: quoted, with \" \\ \n \r \t \0 and \u{..}
// for characters that are not printable or are grapheme extenders.
std::string debug_string(std::string_view s);
// Shortest round-trip form of a double, always with a fraction or exponent
// ("1.0", "1.5", "1e20", "1.5e-7").
std::string format_float(double value);

std::string expecting_struct(std::string_view name);
std::string expecting_struct_len(std::string_view name, std::size_t count);

template <class M>
struct Member;

template <DeclaredRecord T>
bool read_struct(Reader& r, T& out);

template <>
struct Member<std::string> {
    static constexpr bool optional = false;
    static bool read(Reader& r, std::string& out) { return r.read_string(out); }
};

template <>
struct Member<std::optional<std::string>> {
    static constexpr bool optional = true;
    static bool read(Reader& r, std::optional<std::string>& out) { return r.read_optional_string(out); }
};

template <DeclaredRecord R>
struct Member<R> {
    static constexpr bool optional = false;
    static bool read(Reader& r, R& out) { return read_struct(r, out); }
};

template <DeclaredRecord R>
struct Member<std::optional<R>> {
    static constexpr bool optional = true;
    static bool read(Reader& r, std::optional<R>& out) {
        bool null = false;
        if (!r.read_null(null)) return false;
        if (null) {
            out.reset();
            return true;
        }
        return read_struct(r, out.emplace());
    }
};

// Reads a sequence of records, handing each to take(item).
template <DeclaredRecord R, class Take>
bool read_sequence(Reader& r, Take take) {
    const int c = r.peek_ws();
    if (c < 0) {
        r.peek_error(Code::eof_while_parsing_value);
        return false;
    }
    if (c != '[') {
        r.invalid_type("a sequence");
        return false;
    }
    r.eat();
    bool first = true;
    bool ok = true;
    for (;;) {
        const int h = r.next_element(first);
        if (h <= 0) {
            ok = h == 0;
            break;
        }
        R item{};
        if (!read_struct(r, item)) {
            ok = false;
            break;
        }
        take(std::move(item));
    }
    const bool closed = r.end_seq();  // runs even after an error, as it moves the position
    if (!(ok && closed)) {
        r.fix_position();
        return false;
    }
    return true;
}

template <DeclaredRecord R>
struct Member<std::vector<R>> {
    static constexpr bool optional = false;
    static bool read(Reader& r, std::vector<R>& out) {
        return read_sequence<R>(r, [&out](R&& item) { out.push_back(std::move(item)); });
    }
};

template <DeclaredRecord R, std::size_t Max>
struct Member<Capped<R, Max>> {
    static constexpr bool optional = false;
    static bool read(Reader& r, Capped<R, Max>& out) {
        return read_sequence<R>(r, [&out](R&& item) {
            if (out.kept.size() < Max) out.kept.push_back(std::move(item));
            ++out.count;
        });
    }
};

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

template <class F, std::size_t... I>
constexpr void for_each_index(F&& f, std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}), ...);
}

template <class T>
bool visit_map(Reader& r, T& out) {
    constexpr std::size_t n = field_count<T>;
    constexpr auto indices = std::make_index_sequence<n>{};
    std::array<bool, n> seen{};
    bool first = true;
    std::string key;
    for (;;) {
        const int k = r.next_key(first, key);
        if (k < 0) return false;
        if (k == 0) break;
        bool matched = false;
        bool ok = true;
        for_each_index(
            [&](auto index) {
                constexpr std::size_t i = decltype(index)::value;
                const auto& f = std::get<i>(Record<T>::fields);
                if (matched || key != f.name) return;
                matched = true;
                if (seen[i]) {
                    r.custom("duplicate field `" + std::string(f.name) + "`");
                    ok = false;
                    return;
                }
                using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                ok = r.object_colon() && Member<M>::read(r, out.*(f.member));
                seen[i] = ok;
            },
            indices);
        if (!matched) ok = r.object_colon() && r.skip_value();
        if (!ok) return false;
    }
    bool ok = true;
    for_each_index(
        [&](auto index) {
            constexpr std::size_t i = decltype(index)::value;
            const auto& f = std::get<i>(Record<T>::fields);
            using M = std::remove_cvref_t<decltype(out.*(f.member))>;
            if (!ok || seen[i]) return;
            if constexpr (Member<M>::optional) {
                out.*(f.member) = std::nullopt;
            } else {
                r.custom("missing field `" + std::string(f.name) + "`");
                ok = false;
            }
        },
        indices);
    return ok;
}

template <class T>
bool visit_seq(Reader& r, T& out) {
    constexpr std::size_t n = field_count<T>;
    bool first = true;
    bool ok = true;
    for_each_index(
        [&](auto index) {
            constexpr std::size_t i = decltype(index)::value;
            if (!ok) return;
            const int h = r.next_element(first);
            if (h <= 0) {
                if (h == 0) {
                    r.custom("invalid length " + std::to_string(i) + ", expected " +
                             expecting_struct_len(Record<T>::name, n));
                }
                ok = false;
                return;
            }
            const auto& f = std::get<i>(Record<T>::fields);
            using M = std::remove_cvref_t<decltype(out.*(f.member))>;
            ok = Member<M>::read(r, out.*(f.member));
        },
        std::make_index_sequence<n>{});
    return ok;
}

template <DeclaredRecord T>
bool read_struct(Reader& r, T& out) {
    const int c = r.peek_ws();
    if (c < 0) {
        r.peek_error(Code::eof_while_parsing_value);
        return false;
    }
    bool ok;
    if (c == '[') {
        r.eat();
        const bool visited = visit_seq(r, out);
        const bool closed = r.end_seq();  // consumes the bracket before a record error is placed
        ok = visited && closed;
    } else if (c == '{') {
        r.eat();
        const bool visited = visit_map(r, out);
        const bool closed = r.end_map();
        ok = visited && closed;
    } else {
        r.invalid_type(expecting_struct(Record<T>::name));
        return false;
    }
    if (!ok) r.fix_position();
    return ok;
}

}  // namespace detail

// Reads one record from a whole body (or one with a string's content taken
// out); the error is the reader's complete text, position included.
template <DeclaredRecord T>
Result<T, std::string> read_record(std::string_view body, Elision elided = {}) {
    detail::Reader reader(body, elided);
    T out{};
    if (!detail::read_struct(reader, out) || !reader.end()) {
        return unexpected(reader.error_text());
    }
    return Result<T, std::string>(std::move(out));
}

}  // namespace dedu::json_read
